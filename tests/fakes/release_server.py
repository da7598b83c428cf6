"""A local GitHub for daemon releases: release assets by tag and the attestations API by digest.

One HTTPS server on 127.0.0.1 answers for github.com, api.github.com and the download host that
release assets redirect to (certificates for all three from one trustme CA); the CONNECT proxy of
`connect_proxy.py` carries the client to it, so the client uses the real addresses.

    server = ReleaseServer().start()
    server.publish("v1.1.1", {"ridivo": elf, "SHA256SUMS": sums})
    server.asset_script("v1.1.1", "ridivo.sigstore.json", status(404))
    server.api_script(status(500))
    ...
    server.requests  # (host, path, headers) of every request
"""

from __future__ import annotations

import asyncio
import json
import ssl
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import trustme
from aiohttp import web

from .loop_thread import LoopThread

REPOSITORY = "zezoruzi/zezoruzi-ridivo"
WEB_HOST = "github.com"
API_HOST = "api.github.com"
DOWNLOAD_HOST = "release-assets.githubusercontent.com"
HOSTS = (WEB_HOST, API_HOST, DOWNLOAD_HOST)


@dataclass
class Action:
    """How one request is answered instead of normally.

    `status`: answer this status with `body`. `cut`: send this many bytes of the body and drop the
    connection (`chunked` without a declared length, else under the full Content-Length).
    `chunked`: the body without a declared length. `redirect`: answer 302 to this address.
    `pace`: send the body in 64 KiB pieces, this many seconds apart (a slow link).
    """

    status: Optional[int] = None
    body: Optional[bytes] = None
    cut: Optional[int] = None
    chunked: bool = False
    redirect: Optional[str] = None
    pace: Optional[float] = None


def status(code: int, body: bytes = b"") -> Action:
    return Action(status=code, body=body)


@dataclass
class Received:
    host: str
    path: str
    headers: Dict[str, str] = field(default_factory=dict)


class ReleaseServer:
    def __init__(self) -> None:
        self.ca = trustme.CA()
        self._dir = tempfile.TemporaryDirectory(prefix="zz-release-fake-")
        self.ca_path = str(Path(self._dir.name) / "ca.pem")
        self.ca.cert_pem.write_to_path(self.ca_path)
        self.port = 0
        self.requests: List[Received] = []
        self._assets: Dict[Tuple[str, str], bytes] = {}
        self._asset_scripts: Dict[Tuple[str, str], Action] = {}
        self._api_script: Optional[Action] = None
        self._api: Dict[str, List[dict]] = {}  # digest -> attestation list
        self._lock = threading.Lock()
        self._loop = LoopThread("zz-release-fake")
        self._runner: Optional[web.AppRunner] = None

    # Scripting -----------------------------------------------------------------------------------
    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._assets.clear()
            self._asset_scripts.clear()
            self._api_script = None
            self._api.clear()

    def publish(self, tag: str, files: Dict[str, bytes]) -> None:
        with self._lock:
            for name, data in files.items():
                self._assets[(tag, name)] = data

    def asset_script(self, tag: str, name: str, action: Action) -> None:
        with self._lock:
            self._asset_scripts[(tag, name)] = action

    def attest(self, digest: str, items: List[dict]) -> None:
        """What the attestations API lists for the digest (each item as the API would show it)."""
        with self._lock:
            self._api[digest] = items

    def api_script(self, action: Optional[Action]) -> None:
        with self._lock:
            self._api_script = action

    def seen(self, host: Optional[str] = None) -> List[Received]:
        with self._lock:
            return [r for r in self.requests if host is None or r.host == host]

    # Serving -------------------------------------------------------------------------------------
    async def _handle(self, request: web.Request) -> web.StreamResponse:
        host = (request.host or "").split(":")[0]
        with self._lock:
            self.requests.append(Received(host, request.path, dict(request.headers)))
        prefix = f"/{REPOSITORY}/releases/download/"
        if host == WEB_HOST and request.path.startswith(prefix):
            tag, _, name = request.path[len(prefix):].partition("/")
            with self._lock:
                action = self._asset_scripts.get((tag, name))
            if action and action.redirect:
                raise web.HTTPFound(action.redirect)
            # Like GitHub: the asset itself comes from the download host.
            raise web.HTTPFound(f"https://{DOWNLOAD_HOST}/assets/{tag}/{name}")
        if host == DOWNLOAD_HOST and request.path.startswith("/assets/"):
            tag, _, name = request.path[len("/assets/"):].partition("/")
            with self._lock:
                action = self._asset_scripts.get((tag, name))
                data = self._assets.get((tag, name))
            if action and action.redirect:
                action = None  # a scripted redirect is the release address's, not the download's
            if data is None and action is None:
                return web.Response(status=404, text="Not Found")
            return await self._answer(request, action, data or b"")
        api_prefix = f"/repos/{REPOSITORY}/attestations/sha256:"
        if host == API_HOST and request.path.startswith(api_prefix):
            digest = request.path[len(api_prefix):]
            with self._lock:
                action = self._api_script
                items = self._api.get(digest)
            if action is None and items is None:
                return web.json_response({"message": "Not Found"}, status=404)
            body = json.dumps({"attestations": items or []}).encode()
            return await self._answer(request, action, body)
        return web.Response(status=404, text="Not Found")

    async def _answer(self, request: web.Request, action: Optional[Action], data: bytes) -> web.StreamResponse:
        if action is None:
            return web.Response(body=data, content_type="application/octet-stream")
        if action.redirect:
            raise web.HTTPFound(action.redirect)
        if action.status is not None:
            return web.Response(status=action.status, body=action.body or b"")
        if action.body is not None:
            data = action.body
        response = web.StreamResponse()
        response.content_type = "application/octet-stream"
        if action.chunked:
            response.enable_chunked_encoding()
        else:
            response.content_length = len(data)
        await response.prepare(request)
        sent = data if action.cut is None else data[: action.cut]
        piece = 1 << 20 if action.pace is None else 64 << 10
        for at in range(0, len(sent), piece):
            if action.pace is not None:
                await asyncio.sleep(action.pace)
            await response.write(sent[at: at + piece])
        if action.cut is not None:
            request.transport.abort()  # no end of body: the client must notice
            return response
        await response.write_eof()
        return response

    # Lifecycle -----------------------------------------------------------------------------------
    def start(self) -> "ReleaseServer":
        self._loop.start(self._serve)
        return self

    async def _serve(self) -> None:
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ca.issue_cert(*HOSTS).configure_cert(ctx)
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self) -> None:
        if self._loop.running:
            self._loop.stop(self._runner.cleanup)
            self._dir.cleanup()
