"""A stand-in for the agent daemon `ridivo`: its HTTP API on 127.0.0.1 (plain HTTP, OS-chosen port).

`GET /v1/health` needs no bearer and answers the `Health` record (capability headers and a number
of not-yet-bootstrapped probes configurable); `GET /v1/procs` lists the real process groups started
under the VM's temporary root, with pids read from /proc (zombies left out). Every other path needs
`Authorization: Bearer <agent token>`, else 401. Any path can be scripted: a status and body, a
declared length with no body, a stall before the head or in the middle of the body, a connection
closed without an answer. Every request is recorded with all its headers. The exec API lives in
daemon_exec.py (`self.execs`); its processes are listed by /v1/procs too. The file API lives in
daemon_files.py (`self.files`), the tunnel route in daemon_tunnel.py (`self.tunnel`), the
default-user mode in guest_user.py.
"""

from __future__ import annotations

import asyncio
import copy
import os
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from aiohttp import web

from .daemon_exec import ExecTable
from .daemon_files import FileApi
from .daemon_tunnel import TunnelRoute
from .guest_user import DefaultUser
from .loop_thread import LoopThread


@dataclass
class Received:
    method: str
    path: str  # with the query
    headers: List[Tuple[str, str]]

    def header(self, name: str) -> Optional[str]:
        """The first value of a header, the name compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def names(self) -> List[str]:
        return [key.lower() for key, _ in self.headers]


@dataclass
class Script:
    """One scripted answer. With nothing set it answers the path as usual."""
    status: Optional[int] = None
    body: bytes = b""
    headers: Dict[str, str] = field(default_factory=dict)
    stall_before_head: float = 0.0
    stall_mid_body: float = 0.0      # after the first half of the body
    declared_length: Optional[int] = None  # sent as Content-Length, then the connection closes
    close: bool = False              # the connection closes without an answer
    # A 200 chunked answer whose framing never ends: "extension" (a chunk-size line that never
    # ends) or "trailers" (trailer lines after the last chunk without end), sent until the client
    # closes or `endless_limit` bytes went out.
    endless: Optional[str] = None
    endless_limit: int = 1 << 30


async def _send_endless_framing(transport: asyncio.Transport, kind: str, limit: int) -> None:
    transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
    if kind == "extension":
        transport.write(b"5;ext=")
        piece = b"x" * 65536
    else:
        transport.write(b"5\r\nabcde\r\n0\r\n")
        piece = b"x-trailer: 0123456789abcdef\r\n" * 2048
    sent = 0
    while sent < limit and not transport.is_closing():
        if transport.get_write_buffer_size() > (1 << 20):
            await asyncio.sleep(0.001)  # the client's pace, not the stand-in's memory
            continue
        transport.write(piece)
        sent += len(piece)
    transport.close()


def health_record(bootstrapped: bool = True, **extra: Any) -> Dict[str, Any]:
    record: Dict[str, Any] = {"version": "0.9.0-fake", "bootstrapped": bootstrapped,
                              "identity_degraded": False, "identity_repaired": True}
    record.update(extra)
    return record


@dataclass
class ProcessGroup:
    exec_id: str
    popen: subprocess.Popen
    pgid: Optional[int]
    started_at: int
    reap: bool = False


def _live_pids_of_group(pgid: int) -> List[int]:
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The command name sits in parentheses and may hold blanks: the fields follow its end.
        fields = stat[stat.rindex(")") + 2:].split()
        state, pgrp = fields[0], int(fields[2])
        if pgrp == pgid and state != "Z":
            pids.append(int(entry))
    return sorted(pids)


class DaemonFake:
    def __init__(self, agent_token: str = "agent-secret-token") -> None:
        self.agent_token = agent_token
        self.requests: List[Received] = []
        self.health = health_record()
        self.capability_headers: Dict[str, str] = {}
        # How many health probes still answer bootstrapped false before the record's own value.
        self.unbootstrapped_probes = 0
        self._scripts: Dict[str, List[Script]] = {}
        self._groups: List[ProcessGroup] = []
        self._lock = threading.Lock()
        self._dir = tempfile.TemporaryDirectory(prefix="zz-daemon-fake-")
        self.root = Path(self._dir.name)  # the VM's temporary root
        self.execs = ExecTable(self.root, self._add_exec_group)
        self.files = FileApi(self.root)  # /v1/fs/*, in daemon_files.py
        self.agent: Optional[Any] = None  # the agent mode, once daemon_agents.enable_agent_mode ran
        self.tunnel = TunnelRoute()  # /v1/tcp, in daemon_tunnel.py
        self._server = LoopThread("zz-daemon-fake")
        self._runner: Optional[web.AppRunner] = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # Lifecycle -----------------------------------------------------------------------------------
    def start(self) -> "DaemonFake":
        self._server.start(self._serve)
        return self

    async def _serve(self) -> None:
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handler_cancellation=True)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self) -> None:
        for group in self._groups:
            if group.popen.poll() is None and group.pgid is not None:
                try:
                    os.killpg(group.pgid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            group.popen.wait()
        self._server.stop(self._shutdown)
        self._dir.cleanup()

    async def _shutdown(self) -> None:
        await self.execs.close()
        await self._runner.cleanup()

    # Scripting -----------------------------------------------------------------------------------
    def script(self, path: str, *answers: Script) -> None:
        """Answers the next requests of `path` (without its query) with `answers`, in order."""
        with self._lock:
            self._scripts.setdefault(path, []).extend(answers)

    def start_group(self, argv: List[str], exec_id: str, reap: bool = False) -> ProcessGroup:
        """Starts a real process in a process group of its own, under the VM's root. It does not inherit
        a sanitizer runtime preloaded into the tests: a VM's processes would not carry it either."""
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        popen = subprocess.Popen(argv, cwd=self.root, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        group = ProcessGroup(exec_id, popen, popen.pid, int(time.time()), reap)
        with self._lock:
            self._groups.append(group)
        return group

    def use_default_user(self, uid: int, gid: int) -> None:
        """Announces a non-root default user and runs execs as it (guest_user.py; needs root)."""
        guest = DefaultUser(self.root, uid, gid)
        self.execs.confine = guest.confine
        self.capability_headers["zezoruzi-default-user-configured"] = "1"

    def _add_exec_group(self, group: ProcessGroup) -> None:
        with self._lock:
            self._groups.append(group)

    def received(self, path: Optional[str] = None) -> List[Received]:
        with self._lock:
            return [r for r in self.requests if path is None or r.path.split("?")[0] == path]

    # Serving -------------------------------------------------------------------------------------
    async def _handle(self, request: web.Request) -> web.StreamResponse:
        if self.execs.gone:  # powered off: like a VM that no longer exists
            request.transport.close()
            raise asyncio.CancelledError()
        with self._lock:
            self.requests.append(Received(request.method, request.path_qs, list(request.headers.items())))
            queue = self._scripts.get(request.path)
            script = queue.pop(0) if queue else None
        if script is not None:
            scripted = await self._scripted(request, script)
            if scripted is not None:
                return scripted
        if request.path == "/v1/health" and request.method == "GET":
            return self._health()
        if request.headers.get("Authorization") != f"Bearer {self.agent_token}":
            return web.json_response({"error": "unauthorized"}, status=401)
        if request.path == "/v1/procs" and request.method == "GET":
            return web.json_response({"procs": self._procs()})
        if request.path.startswith("/v1/exec/"):
            return await self.execs.handle(request)
        if request.path.startswith("/v1/fs/"):
            return await self.files.handle(request)
        if request.path == "/v1/tcp" and request.method == "GET":
            return await self.tunnel.handle(request)
        return web.json_response({"error": "not_found"}, status=404)

    async def _scripted(self, request: web.Request, s: Script) -> Optional[web.StreamResponse]:
        if s.stall_before_head:
            await asyncio.sleep(s.stall_before_head)
        if s.close:
            request.transport.close()
            raise asyncio.CancelledError()
        if s.endless is not None:
            await _send_endless_framing(request.transport, s.endless, s.endless_limit)
            raise asyncio.CancelledError()
        if s.declared_length is not None:
            response = web.StreamResponse(status=s.status or 200, headers={"Content-Length": str(s.declared_length)})
            await response.prepare(request)
            await response.write(s.body)
            request.transport.close()
            raise asyncio.CancelledError()
        if s.status is None:
            return None
        if not s.stall_mid_body:
            return web.Response(status=s.status, body=s.body, headers=s.headers)
        response = web.StreamResponse(status=s.status, headers=s.headers)
        response.content_length = len(s.body)
        await response.prepare(request)
        half = len(s.body) // 2
        await response.write(s.body[:half])
        await asyncio.sleep(s.stall_mid_body)
        await response.write(s.body[half:])
        await response.write_eof()
        return response

    def _health(self) -> web.Response:
        record = copy.deepcopy(self.health)
        with self._lock:
            if self.unbootstrapped_probes > 0:
                self.unbootstrapped_probes -= 1
                record["bootstrapped"] = False
        return web.json_response(record, headers=self.capability_headers)

    def _procs(self) -> List[Dict[str, Any]]:
        out = []
        with self._lock:
            groups = list(self._groups)
        for g in groups:
            exited = g.popen.poll() is not None
            out.append({"exec_id": g.exec_id, "pgid": g.pgid, "started_at": g.started_at, "child_exited": exited,
                        "reap": g.reap, "pids": _live_pids_of_group(g.pgid) if g.pgid is not None else []})
        return out
