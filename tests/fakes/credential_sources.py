"""Loopback stand-ins of the credential chain's remote sources, each over plain HTTP on 127.0.0.1 with
an OS-chosen port, each keeping what it was asked:

- `InstanceMetadataFake`: the instance metadata service with IMDSv2 session tokens;
- `ContainerCredentialsFake`: the container credentials endpoint (ECS, EKS pod identity);
- `ScriptedSts`: STS in front of moto's server, answering scripted failures before it forwards.

Every stand-in takes a script of failures that come before its regular answers, per request kind:
a status (answered with an AWS-style error body) or `DROP` (the connection is closed unanswered).

    imds = InstanceMetadataFake(credentials).start()
    imds.fail_first("token", 500)
    imds.fail_first("credentials", DROP)
    ...
    imds.stop()
"""

from __future__ import annotations

import datetime as dt
import json
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Dict, List, Optional, Tuple, Union
from urllib.parse import parse_qs

DROP = "drop"
Step = Union[int, str]

TOKEN_PATH = "/latest/api/token"
ROLE_PATH = "/latest/meta-data/iam/security-credentials/"


@dataclass
class Served:
    """Credentials as a source hands them out."""

    access_key: str
    secret: str
    token: Optional[str] = None
    expires_in: dt.timedelta = dt.timedelta(hours=1)

    def document(self) -> Dict[str, str]:
        expiration = (dt.datetime.now(dt.timezone.utc) + self.expires_in).strftime("%Y-%m-%dT%H:%M:%SZ")
        doc = {"Code": "Success", "AccessKeyId": self.access_key, "SecretAccessKey": self.secret,
               "Expiration": expiration}
        if self.token:
            doc["Token"] = self.token
        return doc


@dataclass
class Asked:
    kind: str
    method: str
    path: str
    headers: Dict[str, str]
    body: bytes


Answer = Optional[Tuple[int, str, bytes]]  # None: close the connection without answering


class _Stand:
    """The HTTP server, the failure scripts and the log that every stand-in shares."""

    def __init__(self) -> None:
        self.asked: List[Asked] = []
        self._scripts: Dict[str, List[Step]] = {}
        self._delays: Dict[str, List[float]] = {}
        self._lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _any(self) -> None:
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                answer = outer._answer(self.command, self.path, headers, body)
                if answer is None:
                    self.close_connection = True
                    return
                status, content_type, payload = answer
                self.send_response(status)
                self.send_header("content-type", content_type)
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_PUT = do_POST = _any  # noqa: N815 - the http.server protocol

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def fail_first(self, kind: str, *steps: Step) -> None:
        """The next requests of this kind get these failures, in order, before the regular answers."""
        with self._lock:
            self._scripts.setdefault(kind, []).extend(steps)

    def delay_first(self, kind: str, *seconds: float) -> None:
        """The next requests of this kind are answered after these delays."""
        with self._lock:
            self._delays.setdefault(kind, []).extend(seconds)

    def count(self, kind: str) -> int:
        with self._lock:
            return sum(1 for a in self.asked if a.kind == kind)

    def _answer(self, method: str, path: str, headers: Dict[str, str], body: bytes) -> Answer:
        kind = self.kind_of(method, path, body)
        with self._lock:
            self.asked.append(Asked(kind, method, path, headers, body))
            script = self._scripts.get(kind)
            step = script.pop(0) if script else None
            delays = self._delays.get(kind)
            delay = delays.pop(0) if delays else 0.0
        if delay:
            time.sleep(delay)
        if step == DROP:
            return None
        if step is not None:
            return self.failure(int(step))
        return self.regular(kind, method, path, headers, body)

    # What a stand-in defines.
    def kind_of(self, method: str, path: str, body: bytes) -> str:
        raise NotImplementedError

    def failure(self, status: int) -> Answer:
        return status, "application/json", json.dumps({"message": f"scripted {status}"}).encode()

    def regular(self, kind: str, method: str, path: str, headers: Dict[str, str], body: bytes) -> Answer:
        raise NotImplementedError


class InstanceMetadataFake(_Stand):
    """Request kinds: "token" (PUT of a session token), "role" (the role name) and "credentials"."""

    SESSION_TOKEN = "imds-session-token"

    def __init__(self, served: Served, role: Optional[str] = "zz-instance-role") -> None:
        super().__init__()
        self.served = served
        self.role = role

    def kind_of(self, method: str, path: str, body: bytes) -> str:
        if path == TOKEN_PATH:
            return "token"
        return "role" if path == ROLE_PATH else "credentials"

    def regular(self, kind, method, path, headers, body) -> Answer:
        if kind == "token":
            if method != "PUT" or "x-aws-ec2-metadata-token-ttl-seconds" not in headers:
                return 400, "text/plain", b""
            return 200, "text/plain", self.SESSION_TOKEN.encode()
        if headers.get("x-aws-ec2-metadata-token") != self.SESSION_TOKEN:
            return 401, "text/plain", b""
        if self.role is None:
            return 404, "text/plain", b""
        if kind == "role":
            return 200, "text/plain", self.role.encode()
        if path != ROLE_PATH + self.role:
            return 404, "text/plain", b""
        return 200, "text/plain", json.dumps(self.served.document()).encode()


class ContainerCredentialsFake(_Stand):
    """One request kind, "credentials"; with `authorization` set, a request without it gets 401."""

    def __init__(self, served: Served, authorization: Optional[str] = None) -> None:
        super().__init__()
        self.served = served
        self.authorization = authorization

    @property
    def full_uri(self) -> str:
        return self.url + "/v1/credentials"

    def kind_of(self, method: str, path: str, body: bytes) -> str:
        return "credentials"

    def regular(self, kind, method, path, headers, body) -> Answer:
        if self.authorization is not None and headers.get("authorization") != self.authorization:
            return 401, "application/json", b'{"message": "no"}'
        return 200, "application/json", json.dumps(self.served.document()).encode()


class ScriptedSts(_Stand):
    """STS whose request kinds are the form's Action; what is not scripted is forwarded to moto."""

    def __init__(self, upstream: str) -> None:
        super().__init__()
        self.upstream = upstream

    def kind_of(self, method: str, path: str, body: bytes) -> str:
        form = parse_qs(body.decode(errors="replace"))
        return form.get("Action", [""])[0]

    def form(self, kind: str) -> List[Dict[str, str]]:
        """The forms of the requests of one kind, each field with its first value."""
        with self._lock:
            asked = [a for a in self.asked if a.kind == kind]
        return [{k: v[0] for k, v in parse_qs(a.body.decode()).items()} for a in asked]

    def failure(self, status: int) -> Answer:
        code = {400: "IDPCommunicationError", 403: "AccessDenied", 429: "Throttling"}.get(status, "ServiceUnavailable")
        body = (f'<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>'
                f"<Code>{code}</Code><Message>scripted {status}</Message></Error></ErrorResponse>")
        return status, "text/xml", body.encode()

    def regular(self, kind, method, path, headers, body) -> Answer:
        forwarded = {k: v for k, v in headers.items() if k not in ("host", "content-length", "connection")}
        request = urllib.request.Request(self.upstream + path, data=body, method=method, headers=forwarded)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, reply.headers.get("content-type", "text/xml"), reply.read()
        except urllib.error.HTTPError as refused:
            return refused.code, refused.headers.get("content-type", "text/xml"), refused.read()
