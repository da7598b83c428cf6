"""Helpers of the signed-transport tests: the probes' answers, and a loopback container-credentials
endpoint that counts how often it is asked."""

from __future__ import annotations

import datetime as dt
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional, Tuple


def call(kit, method: str, path: str, body: Optional[str] = None, region: str = "us-east-1",
         retrying: bool = False) -> Tuple[int, Optional[str], bytes]:
    probe = kit.control_call_retrying if retrying else kit.control_call
    status, error_type, answer = probe(region, method, path, body)
    return int(status), (error_type.decode() if error_type is not None else None), answer


class ContainerCredentials:
    """Serves one set of credentials as the container credentials endpoint does."""

    def __init__(self, access_key: str, secret: str, token: Optional[str], expires_in: dt.timedelta):
        self.hits = 0
        expiration = (dt.datetime.now(dt.timezone.utc) + expires_in).strftime("%Y-%m-%dT%H:%M:%SZ")
        document = {"AccessKeyId": access_key, "SecretAccessKey": secret, "Expiration": expiration}
        if token:
            document["Token"] = token
        payload = json.dumps(document).encode()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the http.server protocol
                with threading.Lock():
                    outer.hits += 1
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}/credentials"

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
