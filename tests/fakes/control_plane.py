"""A local control plane: the service's REST operations over HTTPS (trustme CA) on 127.0.0.1.

Every request's SigV4 signature is checked by signing the same request again with botocore; a
request that does not pass is refused with 403 InvalidSignatureException and a message saying
why. Each operation can be scripted per call: refuse, throttle, delay (then answer or refuse), answer
a canned JSON document, or a malformed body. `wait_for` blocks until calls have arrived or been answered.

    fake = ControlPlaneFake().start()
    fake.add_vm("mvm-1", states=["PENDING", "RUNNING"])
    fake.script("GetZizorir", refuse(409, "ConflictException", "busy"), throttle())
    fake.script("ListVuzevoro", answer({"items": [], "nextToken": "same"}), times=2)
    fake.script("SuspendZizorir", delay(0.1, then=refuse(503)))
    fake.wait_for("SuspendZizorir", 2, answered=True)
    ...
    fake.stop()
"""

from __future__ import annotations

import asyncio
import copy
import json
import re
import secrets
import ssl
import tempfile
import threading
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, unquote, urlsplit

import trustme
from aiohttp import web

from .control_vms import VmFleet
from .loop_thread import LoopThread
from .sigv4_check import KnownKey, SignatureCheck, check_signature

MODEL = "2025-09-09"
ACCOUNT = "123456789012"

# The keys the fake accepts; the fixtures put the first into the environment.
DEFAULT_KEYS = {
    "AKIDZZFAKE000000001": KnownKey("zzfake/secret+key/0000000000000000000001"),
    "ASIAZZFAKE00000002": KnownKey("zzfake/secret+key/0000000000000000000002", "zz-session-token/2"),
}


# ---------------------------------------------------------------------------------------------
# Scripted answers


@dataclass
class Action:
    """One scripted answer. `status` None means: serve the operation normally (after `delay`)."""

    status: Optional[int] = None
    error_type: Optional[str] = None
    body: Optional[bytes] = None
    delay: float = 0.0
    headers: Dict[str, str] = field(default_factory=dict)


def refuse(status: int, error_type: Optional[str] = None, message: Optional[str] = None,
           body: Optional[bytes] = None) -> Action:
    """A refusal with or without x-amzn-errortype, with a JSON message or the given raw body."""
    if body is None:
        body = json.dumps({"message": message}).encode() if message is not None else b"{}"
    return Action(status=status, error_type=error_type, body=body)


def throttle(status: int = 429) -> Action:
    return Action(status=status, error_type="ThrottlingException",
                  body=json.dumps({"message": "Rate exceeded"}).encode())


def delay(seconds: float, then: Optional[Action] = None) -> Action:
    """Waits, then answers normally or as `then` says (a refusal that comes late, say)."""
    return replace(then or Action(), delay=seconds)


def answer(payload: Any, status: int = 200) -> Action:
    """A canned JSON document instead of the service's own answer: pages the state cannot make
    (a repeated id or nextToken), or a readback that disagrees with the request."""
    return Action(status=status, body=json.dumps(payload).encode())


def malformed(body: bytes = b"{not json", status: int = 200) -> Action:
    return Action(status=status, body=body)


# ---------------------------------------------------------------------------------------------
# Routing

_ROUTES: List[Tuple[str, re.Pattern, str]] = [
    (method, re.compile(f"^/{MODEL}{pattern}$"), op)
    for method, pattern, op in [
        ("GET", r"/vuzevoro", "ListVuzevoro"),
        ("POST", r"/vuzevoro", "RunZizorir"),
        ("GET", r"/vuzevoro/(?P<id>[^/]+)", "GetZizorir"),
        ("DELETE", r"/vuzevoro/(?P<id>[^/]+)", "TerminateZizorir"),
        ("POST", r"/vuzevoro/(?P<id>[^/]+)/suspend", "SuspendZizorir"),
        ("POST", r"/vuzevoro/(?P<id>[^/]+)/resume", "ResumeZizorir"),
        ("POST", r"/vuzevoro/(?P<id>[^/]+)/auth-token", "CreateZizorirAuthToken"),
        ("GET", r"/zizorir-images", "ListZizorirImages"),
        ("GET", r"/managed-zizorir-images", "ListManagedZizorirImages"),
        ("POST", r"/zizorir-images", "CreateZizorirImage"),
        ("GET", r"/zizorir-images/(?P<image>[^/]+)", "GetZizorirImage"),
        ("DELETE", r"/zizorir-images/(?P<image>[^/]+)", "DeleteZizorirImage"),
        ("GET", r"/zizorir-images/(?P<image>[^/]+)/versions", "ListZizorirImageVersions"),
        ("PATCH", r"/zizorir-images/(?P<image>[^/]+)/versions/(?P<version>[^/]+)", "UpdateZizorirImageVersion"),
        ("DELETE", r"/zizorir-images/(?P<image>[^/]+)/versions/(?P<version>[^/]+)", "DeleteZizorirImageVersion"),
        ("GET", r"/zizorir-images/(?P<image>[^/]+)/versions/(?P<version>[^/]+)/builds", "ListZizorirImageBuilds"),
        ("GET", r"/zizorir-images/(?P<image>[^/]+)/versions/(?P<version>[^/]+)/builds/(?P<build>[^/]+)",
         "GetZizorirImageBuild"),
        ("GET", r"/managed-zizorir-images/(?P<base>[^/]+)/versions", "ListManagedZizorirImageVersions"),
    ]
]
# Any method on /probe/... echoes what arrived: for tests of the transport itself.
_PROBE = re.compile(r"^/probe(/.*)?$")


def operation_of(method: str, path: str) -> Tuple[str, Dict[str, str]]:
    if _PROBE.match(path):
        return "Probe", {}
    for m, pattern, op in _ROUTES:
        hit = pattern.match(path) if m == method else None
        if hit:
            return op, {k: unquote(v) for k, v in hit.groupdict().items()}
    return "Unknown", {}


@dataclass
class Received:
    operation: str
    method: str
    raw_path: str  # path and query as sent, still encoded
    headers: Dict[str, str]  # names in lower case
    body: bytes
    signature_ok: bool
    signature_reason: str
    region: str
    access_key: str
    status: Optional[int] = None  # the answer's status, once the fake has chosen it
    peer: Tuple[str, int] = ("", 0)  # the client's end of the connection it came over


class ServiceError(Exception):
    def __init__(self, status: int, error_type: str, message: str):
        super().__init__(message)
        self.status, self.error_type, self.message = status, error_type, message


# ---------------------------------------------------------------------------------------------
# The in-memory service


@dataclass
class MintedToken:
    vm_id: str
    ports: List[int]
    expires_at: float  # time.time() seconds


class ServiceState:
    """VMs, images, versions and builds. A VM's `states` list is walked one step per GetZizorir;
    listings are cut into pages of `page_size` items with "nextToken" "page-<offset>"."""

    def __init__(self) -> None:
        self.vms: Dict[str, Dict[str, Any]] = {}
        self.vm_sequences: Dict[str, List[str]] = {}
        self.images: Dict[str, Dict[str, Any]] = {}
        self.versions: Dict[str, Dict[str, Dict[str, Any]]] = {}
        self.builds: Dict[Tuple[str, str], List[Dict[str, Any]]] = {}
        self.page_size = 2
        # The managed bases ListManagedZizorirImages lists: imageArn, createdAt, updatedAt.
        self.managed_images: List[Dict[str, Any]] = []
        self.auth_tokens: List[Dict[str, Any]] = []
        # Every token minted, with the VM, ports and expiry the endpoint proxy checks it against.
        self.minted: Dict[str, MintedToken] = {}
        self._counter = 0

    def next_id(self, prefix: str) -> str:
        self._counter += 1
        return f"{prefix}-{self._counter:08x}"

    # VMs ---------------------------------------------------------------------------------------
    def add_vm(self, vm_id: str, states: Optional[List[str]] = None, **fields: Any) -> Dict[str, Any]:
        states = list(states or ["RUNNING"])
        vm = {
            "zizorirId": vm_id,
            "state": states[0],
            "endpoint": f"{vm_id}.vm.local",
            "imageArn": f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base",
            "imageVersion": "1",
            "startedAt": 1_760_000_000.5,
        }
        vm.update(fields)
        self.vms[vm_id] = vm
        self.vm_sequences[vm_id] = states[1:]
        return vm

    def vm(self, vm_id: str) -> Dict[str, Any]:
        if vm_id not in self.vms:
            raise ServiceError(404, "ResourceNotFoundException", f"ZizorIR {vm_id} not found")
        return self.vms[vm_id]

    def read_vm(self, vm_id: str) -> Dict[str, Any]:
        """The VM as it is now; the next read sees the next state of its sequence."""
        vm = self.vm(vm_id)
        snapshot = copy.deepcopy(vm)
        if self.vm_sequences.get(vm_id):
            vm["state"] = self.vm_sequences[vm_id].pop(0)
        return snapshot

    # Images ------------------------------------------------------------------------------------
    def add_image(self, name: str, state: str = "ACTIVE", versions: Optional[List[Dict[str, Any]]] = None,
                  **fields: Any) -> Dict[str, Any]:
        arn = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image:{name}"
        image = {"imageArn": arn, "name": name, "state": state, "createdAt": 1_760_000_000.0}
        image.update(fields)
        self.images[name] = image
        self.versions[name] = {}
        for v in versions or []:
            self.add_version(name, **v)
        return image

    def image(self, identifier: str) -> Dict[str, Any]:
        for name, image in self.images.items():
            if identifier in (name, image["imageArn"]):
                return image
        raise ServiceError(404, "ResourceNotFoundException", f"image {identifier} not found")

    def add_version(self, image: str, imageVersion: str, state: str = "ACTIVE", status: str = "ENABLED",
                    **fields: Any) -> Dict[str, Any]:
        img = self.image(image)
        version = {
            "baseImageArn": f"arn:aws:lambda:us-east-1:aws:zizorir-image/base",
            "buildRoleArn": f"arn:aws:iam::{ACCOUNT}:role/build",
            "codeArtifact": {"uri": f"s3://artifacts/{img['name']}/{imageVersion}.zip"},
            "imageArn": img["imageArn"],
            "imageVersion": imageVersion,
            "state": state,
            "status": status,
            "createdAt": 1_760_000_000.0,
        }
        version.update(fields)
        self.versions[img["name"]][imageVersion] = version
        return version

    def add_build(self, image: str, version: str, buildState: str = "SUCCEEDED", **fields: Any) -> Dict[str, Any]:
        img = self.image(image)
        build = {
            "imageArn": img["imageArn"],
            "imageVersion": version,
            "buildId": fields.pop("buildId", self.next_id("build")),
            "buildState": buildState,
            "architecture": "x86_64",
            "chipset": "generic",
            "chipsetGeneration": "1",
            "createdAt": 1_760_000_000.0,
        }
        build.update(fields)
        self.builds.setdefault((img["name"], version), []).append(build)
        return build

    def page(self, items: List[Any], token: Optional[str]) -> Dict[str, Any]:
        start = 0
        if token is not None:
            if not token.startswith("page-"):
                raise ServiceError(400, "ValidationException", "invalid nextToken")
            start = int(token[5:])
        chunk = items[start:start + self.page_size]
        out: Dict[str, Any] = {"items": chunk}
        if start + self.page_size < len(items):
            out["nextToken"] = f"page-{start + self.page_size}"
        return out


# ---------------------------------------------------------------------------------------------
# The server


class ControlPlaneFake:
    def __init__(self, keys: Optional[Dict[str, KnownKey]] = None) -> None:
        self.keys = dict(keys or DEFAULT_KEYS)
        self.state = ServiceState()
        self.vms = VmFleet(self)  # VMs launched by RunZizorir, each with a daemon behind a proxy
        self.requests: List[Received] = []
        self.verify_signatures = True
        # The signing names accepted; a test that sends S3 or STS calls here adds "s3" or "sts".
        self.signing_names = {"lambda"}
        self._scripts: Dict[str, List[Action]] = {}
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)  # a request arrived or was answered
        self._ca = trustme.CA()
        self._dir = tempfile.TemporaryDirectory(prefix="zz-control-fake-")
        self.ca_path = str(Path(self._dir.name) / "ca.pem")
        self._ca.cert_pem.write_to_path(self.ca_path)
        self._server = LoopThread("zz-control-fake")
        self._runner: Optional[web.AppRunner] = None
        self.port = 0
        self.sleep_hook: Callable[[float], Any] = asyncio.sleep
        # Seconds every answer waits before it is chosen, on top of any scripted delay.
        self.latency = 0.0
        from .control_images import ImageSide
        self.images = ImageSide(ServiceError, self)

    # Lifecycle -----------------------------------------------------------------------------------
    @property
    def url(self) -> str:
        return f"https://127.0.0.1:{self.port}"

    @property
    def ca(self) -> trustme.CA:
        return self._ca

    def start(self) -> "ControlPlaneFake":
        self._server.start(self._serve)
        return self

    async def _serve(self) -> None:
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self._ca.issue_cert("127.0.0.1", "localhost").configure_cert(ctx)
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]  # the OS-chosen port

    def stop(self) -> None:
        if not self._server.running:
            return
        self.vms.reset()
        self._server.stop(self._runner.cleanup)
        self._dir.cleanup()

    def reset(self) -> None:
        """Forgets every request, script and resource (between tests); launched VMs are stopped."""
        self.vms.reset()
        with self._lock:
            self.state = ServiceState()
            self.images.reset()
            self.requests.clear()
            self._scripts.clear()
            self.latency = 0.0
            self.verify_signatures = True
            self.signing_names = {"lambda"}

    # Scripting -----------------------------------------------------------------------------------
    def script(self, operation: str, *actions: Action, times: int = 1) -> None:
        """Queues `actions` (repeated `times` times) for the next calls of `operation` ("*": any)."""
        with self._lock:
            self._scripts.setdefault(operation, []).extend(list(actions) * times)

    def pending_script(self, operation: str) -> int:
        with self._lock:
            return len(self._scripts.get(operation, []))

    def add_vm(self, vm_id: str, states: Optional[List[str]] = None, **fields: Any) -> Dict[str, Any]:
        with self._lock:
            return self.state.add_vm(vm_id, states, **fields)

    def add_image(self, name: str, **kwargs: Any) -> Dict[str, Any]:
        with self._lock:
            return self.state.add_image(name, **kwargs)

    def add_version(self, image: str, version: str, **kwargs: Any) -> Dict[str, Any]:
        with self._lock:
            return self.state.add_version(image, version, **kwargs)

    def add_build(self, image: str, version: str, **kwargs: Any) -> Dict[str, Any]:
        with self._lock:
            return self.state.add_build(image, version, **kwargs)

    def calls(self, operation: Optional[str] = None) -> List[Received]:
        with self._lock:
            return [r for r in self.requests if operation is None or r.operation == operation]

    def wait_for(self, operation: Optional[str], count: int, answered: bool = False,
                 timeout: float = 5.0) -> List[Received]:
        """Blocks until `count` calls of `operation` (None: any) have arrived, and with `answered`
        until each has its answer chosen; returns those calls. Fails after `timeout` seconds."""

        def reached() -> List[Received]:
            hits = [r for r in self.requests if operation is None or r.operation == operation]
            done = len(hits) >= count and (not answered or all(r.status is not None for r in hits))
            return hits if done else []

        with self._changed:
            if not self._changed.wait_for(reached, timeout):
                raise AssertionError(f"{count} calls of {operation} not {'answered' if answered else 'received'} "
                                     f"within {timeout}s: {[(r.operation, r.status) for r in self.requests]}")
            return reached()

    # Handling ------------------------------------------------------------------------------------
    def _next_action(self, operation: str) -> Optional[Action]:
        with self._lock:
            for key in (operation, "*"):
                queue = self._scripts.get(key)
                if queue:
                    return queue.pop(0)
        return None

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        raw_path = request.raw_path
        path = raw_path.split("?", 1)[0]
        operation, params = operation_of(request.method, path)
        headers = {k.lower(): v for k, v in request.headers.items()}
        check = check_signature(request.method, f"https://{request.host}{raw_path}", headers, body, self.keys)
        received = Received(operation, request.method, raw_path, headers, body, check.ok, check.reason,
                            check.region, check.access_key)
        if request.transport is not None:
            received.peer = tuple(request.transport.get_extra_info("peername")[:2])
        with self._changed:
            self.requests.append(received)
            self._changed.notify_all()
        resp = await self._respond(request, operation, params, raw_path, body, check)
        with self._changed:
            received.status = resp.status
            self._changed.notify_all()
        return resp

    async def _respond(self, request: web.Request, operation: str, params: Dict[str, str], raw_path: str,
                       body: bytes, check: SignatureCheck) -> web.Response:
        if self.verify_signatures and not check.ok:
            return _error(403, "InvalidSignatureException", check.reason)
        if self.verify_signatures and check.service not in self.signing_names:
            return _error(403, "InvalidSignatureException", f"signed for {check.service!r}, not {self.signing_names}")

        if self.latency:
            await self.sleep_hook(self.latency)
        action = self._next_action(operation)
        if action is not None:
            if action.delay:
                await self.sleep_hook(action.delay)
            if action.status is not None:
                resp = web.Response(status=action.status, body=action.body or b"",
                                    content_type="application/json")
                if action.error_type is not None:
                    resp.headers["x-amzn-errortype"] = action.error_type
                resp.headers.update(action.headers)
                return resp
        query = {k: v[0] for k, v in parse_qs(urlsplit(raw_path).query, keep_blank_values=True).items()}
        try:
            with self._lock:
                status, payload = self._serve_operation(operation, params, query, request.method, raw_path, body)
        except ServiceError as e:
            return _error(e.status, e.error_type, e.message)
        return web.Response(status=status, body=json.dumps(payload).encode(), content_type="application/json")

    def _serve_operation(self, op: str, p: Dict[str, str], q: Dict[str, str], method: str, raw_path: str,
                         body: bytes) -> Tuple[int, Any]:
        s = self.state
        if op == "Unknown":
            raise ServiceError(404, "UnknownOperationException", f"no operation {method} {raw_path}")
        try:
            doc = json.loads(body) if body and op != "Probe" else {}
        except ValueError:
            raise ServiceError(400, "SerializationException", "the body is not JSON") from None
        if op == "Probe":
            return 200, {"method": method, "path": raw_path, "body": body.decode("utf-8", "replace")}
        launched = self.vms.serve(s, op, p, doc)
        if launched is not None:
            return launched
        served = self.images.serve(s, op, p, q, doc)
        if served is not None:
            return served
        if op == "GetZizorir":
            return 200, s.read_vm(p["id"])
        if op == "ListVuzevoro":
            items = [{k: vm[k] for k in ("zizorirId", "state", "imageArn", "imageVersion")}
                     for vm in s.vms.values()
                     if q.get("imageIdentifier") in (None, vm["imageArn"])
                     and q.get("imageVersion") in (None, vm["imageVersion"])]
            return 200, s.page(items, q.get("nextToken"))
        if op in ("SuspendZizorir", "ResumeZizorir", "TerminateZizorir"):
            vm = s.vm(p["id"])
            if vm["state"] in ("TERMINATED", "TERMINATING") and op != "TerminateZizorir":
                raise ServiceError(409, "ConflictException", f"ZizorIR {p['id']} is {vm['state']}")
            vm["state"] = {"SuspendZizorir": "SUSPENDED", "ResumeZizorir": "RUNNING",
                           "TerminateZizorir": "TERMINATED"}[op]
            return 200, {}
        if op == "CreateZizorirAuthToken":
            s.vm(p["id"])
            s.auth_tokens.append(doc)
            token = f"zzpt-{len(s.auth_tokens)}-{secrets.token_hex(12)}"
            ports = sorted(entry["port"] for entry in doc.get("allowedPorts", []) if "port" in entry)
            minutes = doc.get("expirationInMinutes", 60)
            s.minted[token] = MintedToken(p["id"], ports, time.time() + 60 * minutes)
            return 200, {"authToken": {"X-aws-proxy-auth": token}}
        if op == "ListZizorirImages":
            items = [{k: i[k] for k in ("imageArn", "name", "state")} for i in s.images.values()
                     if q.get("nameFilter") is None or q["nameFilter"] in i["name"]]
            return 200, s.page(items, q.get("nextToken"))
        if op == "ListManagedZizorirImages":
            return 200, s.page(copy.deepcopy(s.managed_images), q.get("nextToken"))
        if op == "ListZizorirImageVersions":
            image = s.image(p["image"])
            return 200, s.page(list(copy.deepcopy(s.versions[image["name"]]).values()), q.get("nextToken"))
        if op in ("UpdateZizorirImageVersion", "DeleteZizorirImageVersion"):
            image = s.image(p["image"])
            versions = s.versions[image["name"]]
            if p["version"] not in versions:
                raise ServiceError(404, "ResourceNotFoundException", f"version {p['version']} not found")
            if op == "DeleteZizorirImageVersion":
                del versions[p["version"]]
                return 200, {}
            versions[p["version"]]["status"] = doc.get("status", versions[p["version"]]["status"])
            versions[p["version"]]["updatedAt"] = time.time()
            return 200, copy.deepcopy(versions[p["version"]])
        if op == "ListZizorirImageBuilds":
            image = s.image(p["image"])
            return 200, s.page(copy.deepcopy(s.builds.get((image["name"], p["version"]), [])), q.get("nextToken"))
        if op == "GetZizorirImageBuild":
            image = s.image(p["image"])
            for b in s.builds.get((image["name"], p["version"]), []):
                if b["buildId"] == p["build"]:
                    return 200, copy.deepcopy(b)
            raise ServiceError(404, "ResourceNotFoundException", f"build {p['build']} not found")
        raise ServiceError(404, "UnknownOperationException", f"no operation {method} {raw_path}")


def _error(status: int, error_type: str, message: str) -> web.Response:
    resp = web.Response(status=status, body=json.dumps({"message": message}).encode(),
                        content_type="application/json")
    resp.headers["x-amzn-errortype"] = error_type
    return resp
