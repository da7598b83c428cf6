"""The exec API of the daemon stand-in: real processes, each in a process group of its own, with the
daemon's records, output events, acknowledgment, kill and stdin.

Output is read from the pipes 16 KiB at a time; every read becomes one event in a single offset space
shared by stdout and stderr, kept in a replay ring (`ring_cap` bytes) for event streams. The record's
texts keep at most `output_cap` bytes per stream (then `truncated`). After the child exits the pipes
are drained for at most `linger` seconds (then `writers_may_be_alive`).
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import grp
import json
import os
import pwd
import shutil
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional
from urllib.parse import unquote

from aiohttp import web

from .daemon_stream import StreamFaults, serve_stream

READ_SIZE = 16 * 1024
TERM_GRACE_SEC = 0.5


def _error(status: int, kind: str, message: str = "") -> web.Response:
    return web.json_response({"error": kind, "message": message or kind}, status=status)


@dataclass
class OutputEvent:
    offset: int
    stream: str  # "stdout" or "stderr"
    data: bytes


@dataclass
class ExecRecord:
    exec_id: str
    proc: Optional[asyncio.subprocess.Process] = None
    pgid: Optional[int] = None
    started_at: int = 0
    reap: bool = False
    stdin_open: bool = False
    phase: str = "running"
    exit_code: Optional[int] = None
    signal: Optional[int] = None
    timed_out: bool = False
    truncated: bool = False
    writers_may_be_alive: bool = False
    stdout: bytearray = field(default_factory=bytearray)
    stderr: bytearray = field(default_factory=bytearray)
    # The replay ring: events still held, the offset the next event takes, and the byte count held.
    events: List[OutputEvent] = field(default_factory=list)
    next_offset: int = 0
    ring_bytes: int = 0
    done: bool = False  # exited and drained: no more events
    pumps: List[asyncio.Task] = field(default_factory=list)  # the stdout and stderr readers
    changed: asyncio.Event = field(default_factory=asyncio.Event)
    finished: asyncio.Event = field(default_factory=asyncio.Event)

    def wake(self) -> None:
        self.changed.set()
        self.changed = asyncio.Event()


class _ReapedByLoop:
    """A Popen-like view of a child the serving loop reaps: /v1/procs and stop() ask it the same things."""

    def __init__(self, proc: asyncio.subprocess.Process) -> None:
        self._proc = proc

    def poll(self) -> Optional[int]:
        return self._proc.returncode

    def wait(self) -> None:
        """The loop reaps it; stop() has already signalled the group."""


class ExecTable:
    """Serves /v1/exec/*: children start under `root`; `on_group` hears of every process group started."""

    def __init__(self, root: Path, on_group: Callable[[Any], None]) -> None:
        self.root = root
        self._on_group = on_group
        self.records: Dict[str, ExecRecord] = {}
        self.output_cap = 8 * 1024 * 1024
        self.ring_cap = 64 * 1024 * 1024
        self.linger = 2.0
        self.ack_ttl = 300.0
        self.image_env: Dict[str, str] = {}
        self.ignore_timeout = False   # the deadline of timeout_sec is never enforced
        self.silent_kill = False      # a kill is carried out but never answered
        self.vanish_on_kill = False   # a kill is carried out, then nothing answers any more
        self.gone = False             # powered off: nothing answers any more
        self.confine: Optional[Callable[[List[str], str, Any], List[str]]] = None  # argv, cwd, user -> argv
        self.agent: Optional[Any] = None  # the agent mode (daemon_agents.py): runs as the current user
        self.start_bodies: List[Dict[str, Any]] = []  # every start body read, in order
        self._tasks: List[asyncio.Task] = []
        self.streams = StreamFaults()  # the event stream's faults and counters

    # Dispatch ------------------------------------------------------------------------------------
    async def handle(self, request: web.Request) -> web.StreamResponse:
        segments = [unquote(s) for s in request.raw_path.split("?")[0].split("/")[3:]]
        if segments == ["start"] and request.method == "POST":
            return await self._start(request)
        if len(segments) == 1 and request.method == "GET":
            return self._poll(segments[0])
        if len(segments) == 2 and request.method == "POST":
            exec_id, verb = segments
            if verb == "ack":
                return self._ack(exec_id)
            if verb == "kill":
                return await self._kill(exec_id, request)
            if verb == "stdin":
                return await self._stdin(exec_id, request)
        if len(segments) == 2 and segments[1] == "stream" and request.method == "GET":
            r = self.records.get(segments[0])
            if r is None:
                return _error(404, "not_found", f"no exec {segments[0]}")
            return await serve_stream(request, r, self.streams)
        return _error(404, "not_found")

    # Start ---------------------------------------------------------------------------------------
    async def _start(self, request: web.Request) -> web.Response:
        try:
            body = json.loads(await request.read())
        except ValueError:
            return _error(400, "bad_request", "the body is not JSON")
        self.start_bodies.append(body)
        exec_id = body.get("exec_id")
        command = body.get("command")
        if not isinstance(exec_id, str) or not isinstance(command, list):
            return _error(400, "bad_request", "exec_id and command are required")
        known = self.records.get(exec_id)
        if known is not None:
            return web.json_response({"exec_id": exec_id, "phase": known.phase})
        shell = body.get("shell", False)
        if shell is True:
            argv = ["/bin/sh", "-c", *command[:1]]
        elif isinstance(shell, str):
            path = shutil.which(shell)
            if path is None:
                return _error(400, "unknown_shell", f"no shell {shell} in the guest")
            argv = [path, "-c", *command[:1]]
        else:
            argv = list(command)
        if not argv:
            return _error(400, "bad_request", "an empty command")
        env: Dict[str, str] = {}
        if body.get("inherit_image_env"):
            env.update({k: v for k, v in self.image_env.items() if not k.startswith("RIDIVO_")})
        uid = gid = None
        user = body.get("user")
        if user is not None:
            try:
                row = pwd.getpwuid(user) if isinstance(user, int) else pwd.getpwnam(user)
            except KeyError:
                if isinstance(user, str):
                    return _error(400, "unknown_user", f"no user {user}")
                row = None
                uid = user
            if row is not None:
                uid, gid = row.pw_uid, row.pw_gid
                env.update({"HOME": row.pw_dir, "USER": row.pw_name, "LOGNAME": row.pw_name})
        group = body.get("group")
        if group is not None:
            if isinstance(group, str):
                try:
                    gid = grp.getgrnam(group).gr_gid
                except KeyError:
                    return _error(400, "unknown_group", f"no group {group}")
            else:
                gid = group
        env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
        env.update(body.get("env") or {})
        if self.agent is not None:
            argv = self.agent.rewrite(argv, shell is True)
            uid = gid = None
        if self.confine is not None:  # the default-user mode (guest_user.py) switches users itself
            argv = self.confine(argv, str(body.get("cwd") or "/"), user)
            uid = gid = None
        cwd = self.root / str(body.get("cwd") or "").lstrip("/")
        if not cwd.is_dir():
            return _error(400, "bad_cwd", f"no directory {body.get('cwd')}")
        record = ExecRecord(exec_id, started_at=int(time.time()), reap=bool(body.get("reap_group_on_exit")),
                            stdin_open=bool(body.get("stdin")))
        try:
            record.proc = await asyncio.create_subprocess_exec(
                *argv, cwd=cwd, env=env, start_new_session=True,
                stdin=asyncio.subprocess.PIPE if record.stdin_open else asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, user=uid, group=gid)
        except OSError as e:
            return _error(400, "spawn_failed", str(e))
        record.pgid = record.proc.pid
        self.records[exec_id] = record
        from .daemon import ProcessGroup
        self._on_group(ProcessGroup(exec_id, _ReapedByLoop(record.proc), record.pgid, record.started_at, record.reap))
        timeout_sec = body.get("timeout_sec")
        if self.agent is not None:
            timeout_sec = self.agent.deadline(command, timeout_sec)
        self._tasks.append(asyncio.create_task(self._supervise(record, timeout_sec,
                                                                 bool(body.get("poweroff_on_exit")))))
        return web.json_response({"exec_id": exec_id, "phase": "running"})

    async def _supervise(self, r: ExecRecord, timeout_sec: Any, poweroff: bool) -> None:
        readers = r.pumps = [asyncio.create_task(self._pump(r, r.proc.stdout, "stdout")),
                             asyncio.create_task(self._pump(r, r.proc.stderr, "stderr"))]
        deadline = None
        if isinstance(timeout_sec, (int, float)) and not self.ignore_timeout:
            deadline = asyncio.create_task(self._deadline(r, float(timeout_sec)))
            self._tasks.append(deadline)  # cancelled by close() like the supervisors
        # Process.wait() also waits for the pipes to close, which a backgrounded writer may never do.
        while r.proc.returncode is None:
            await asyncio.sleep(0.01)
        rc = r.proc.returncode
        if deadline is not None:
            deadline.cancel()
        if r.reap:
            self._signal_group(r, signal.SIGKILL)
        _, pending = await asyncio.wait(readers, timeout=self.linger)
        if pending:
            r.writers_may_be_alive = True
            for task in pending:
                task.cancel()
        if rc < 0:
            r.signal = -rc
        else:
            r.exit_code = rc
        r.phase = "exited"
        r.done = True
        r.wake()
        r.finished.set()
        if poweroff:
            while self._group_alive(r):
                await asyncio.sleep(0.05)
            self.gone = True

    async def _deadline(self, r: ExecRecord, seconds: float) -> None:
        await asyncio.sleep(max(seconds, 0.0))
        r.timed_out = True
        self._signal_group(r, signal.SIGTERM)
        await asyncio.sleep(TERM_GRACE_SEC)
        self._signal_group(r, signal.SIGKILL)

    async def _pump(self, r: ExecRecord, pipe: asyncio.StreamReader, stream: str) -> None:
        text = r.stdout if stream == "stdout" else r.stderr
        while True:
            data = await pipe.read(READ_SIZE)
            if not data:
                return
            room = self.output_cap - len(text)
            if len(data) > room:
                r.truncated = True
            text += data[:max(room, 0)]
            r.events.append(OutputEvent(r.next_offset, stream, data))
            r.next_offset += len(data)
            r.ring_bytes += len(data)
            while r.ring_bytes > self.ring_cap and r.events:
                r.ring_bytes -= len(r.events.pop(0).data)
            r.wake()

    # Records -------------------------------------------------------------------------------------
    @staticmethod
    def record_json(r: ExecRecord, with_output: bool = True) -> Dict[str, Any]:
        out: Dict[str, Any] = {"exec_id": r.exec_id, "phase": r.phase}
        if r.phase == "exited" or (r.phase == "acked" and with_output):
            out.update({"stdout": r.stdout.decode("utf-8", "replace"), "stderr": r.stderr.decode("utf-8", "replace"),
                        "truncated": r.truncated, "writers_may_be_alive": r.writers_may_be_alive,
                        "exit_code": r.exit_code, "signal": r.signal, "timed_out": r.timed_out})
        return out

    def _poll(self, exec_id: str) -> web.Response:
        r = self.records.get(exec_id)
        if r is None:
            return _error(404, "not_found", f"no exec {exec_id}")
        return web.json_response(self.record_json(r, with_output=False))

    def _ack(self, exec_id: str) -> web.Response:
        r = self.records.get(exec_id)
        if r is None:
            return _error(404, "not_found", f"no exec {exec_id}")
        if r.phase == "running":
            return _error(409, "still_running", f"exec {exec_id} is still running")
        first = r.phase == "exited"
        r.phase = "acked"
        answer = self.record_json(r, with_output=first)
        if first:
            r.stdout, r.stderr, r.events, r.ring_bytes = bytearray(), bytearray(), [], 0
            asyncio.get_running_loop().call_later(self.ack_ttl, self.records.pop, exec_id, None)
        return web.json_response(answer)

    async def _kill(self, exec_id: str, request: web.Request) -> web.StreamResponse:
        r = self.records.get(exec_id)
        if r is None:
            return _error(404, "not_found", f"no exec {exec_id}")
        killed = self._group_alive(r) and self._signal_group(r, signal.SIGKILL)
        if self.vanish_on_kill:
            self.gone = True
            request.transport.close()
            raise asyncio.CancelledError()
        if self.silent_kill:
            await asyncio.sleep(3600)
        return web.json_response({"exec_id": exec_id, "killed": killed})

    async def _stdin(self, exec_id: str, request: web.Request) -> web.Response:
        r = self.records.get(exec_id)
        if r is None:
            return _error(404, "not_found", f"no exec {exec_id}")
        if r.proc.stdin is None:
            return _error(409, "no_stdin", f"exec {exec_id} was started without stdin")
        if not r.stdin_open:
            return _error(410, "stdin_closed", f"stdin of exec {exec_id} is closed")
        body = json.loads(await request.read())
        data = b""
        if body.get("data_b64") is not None:
            try:
                data = base64.b64decode(body["data_b64"], validate=True)
            except (binascii.Error, ValueError):
                return _error(400, "bad_base64")
        try:
            r.proc.stdin.write(data)
            await r.proc.stdin.drain()
        except (BrokenPipeError, ConnectionResetError):
            pass
        eof = body.get("signal") == "eof"
        if eof:
            r.stdin_open = False
            r.proc.stdin.close()
        return web.json_response({"exec_id": exec_id, "written": len(data), "eof": eof})

    async def close(self) -> None:
        """On the serving loop when the stand-in stops: no group outlives it, no pipe outlives the loop."""
        for r in list(self.records.values()):
            self._signal_group(r, signal.SIGKILL)
        for task in self._tasks:
            task.cancel()
        for r in list(self.records.values()):
            if r.proc.stdin is not None:
                r.proc.stdin.close()  # the transport ends only once every pipe of it has
            # The transport ends once every pipe has: running readers reach the end themselves, and
            # the pipes of readers given up at the linger are drained here.
            running = [t for t in r.pumps if not t.done()]
            if running:
                await asyncio.wait(running, timeout=5)
            for pipe, pump in zip((r.proc.stdout, r.proc.stderr), r.pumps):
                if pump.cancelled():
                    try:
                        await asyncio.wait_for(pipe.read(), 5)
                    except (asyncio.TimeoutError, ConnectionError):
                        pass
            try:
                await asyncio.wait_for(r.proc.wait(), 5)
            except asyncio.TimeoutError:
                pass

    # Process groups ------------------------------------------------------------------------------
    @staticmethod
    def _group_alive(r: ExecRecord) -> bool:
        from .daemon import _live_pids_of_group  # one reader of /proc for the stand-in
        return r.pgid is not None and bool(_live_pids_of_group(r.pgid))

    @staticmethod
    def _signal_group(r: ExecRecord, sig: int) -> bool:
        try:
            os.killpg(r.pgid, sig)
            return True
        except (ProcessLookupError, PermissionError):
            return False
