"""The file API of the daemon stand-in: /v1/fs/file and /v1/fs/tar, both ways, streamed.

VM paths live under the stand-in's VM root. A write goes to a temporary name beside its target and is
renamed over it, so a cut upload leaves the old file. A tar upload is spooled whole, then extracted
member by member: escapes are refused (400, nothing written), devices and FIFOs skipped, an entry of
another type replaced, and nothing written through a link. `GET /v1/fs/tar` names members relative
to the directory, without "./".

Transfers can be slowed for tests (`faults`): a throttle (a piece every so often), a stall after some
bytes, a cut after some bytes, a download without its length; each applies to the body either way of
the next transfer.
"""

from __future__ import annotations

import asyncio
import io
import os
import shutil
import stat
import tarfile
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from aiohttp import web

from .endpoint_proxy import limit_receive_buffer

PIECE = 256 * 1024


def _error(status: int, kind: str, message: str = "") -> web.Response:
    return web.json_response({"error": kind, "message": message or kind}, status=status)


@dataclass
class TransferFaults:
    """How the next transfers' bodies move. Cleared once `transfers` transfers have used it."""
    piece: int = PIECE
    every: float = 0.0                    # seconds between pieces (a throttle)
    stall_after: Optional[int] = None     # stop for `stall_for` seconds after this many bytes
    stall_for: float = 0.0
    cut_after: Optional[int] = None       # close the connection after this many bytes
    undeclared: bool = False              # a download's body chunked, without Content-Length
    transfers: int = 1                    # how many transfers in a row it applies to


class FileApi:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.faults: Optional[TransferFaults] = None
        self.uploads = 0  # completed PUTs

    def take_faults(self) -> TransferFaults:
        faults = self.faults
        if faults is None:
            return TransferFaults()
        faults.transfers -= 1
        if faults.transfers <= 0:
            self.faults = None
        return faults

    def vm_path(self, path: str) -> Path:
        return self.root / path.lstrip("/")

    async def handle(self, request: web.Request) -> web.StreamResponse:
        path = request.query.get("path")
        if path is None:
            return _error(400, "bad_request", "path is required")
        kind = request.path.rsplit("/", 1)[-1]
        if request.method == "GET" and kind == "file":
            return await self._get_file(request, path)
        if request.method == "GET" and kind == "tar":
            return await self._get_tar(request, path)
        if request.method == "PUT" and kind == "file":
            return await self._put_file(request, path)
        if request.method == "PUT" and kind == "tar":
            return await self._put_tar(request, path)
        return _error(404, "not_found")

    # Reading -------------------------------------------------------------------------------------
    async def _get_file(self, request: web.Request, path: str) -> web.StreamResponse:
        target = self.vm_path(path)
        if not target.is_file():
            return _error(404, "not_found", f"no file {path}")
        start = request.query.get("start_line")
        end = request.query.get("end_line")
        if start is None and end is None:
            with open(target, "rb") as f:
                return await self._send(request, f, os.fstat(f.fileno()).st_size)
        first = int(start or 1)
        last = int(end) if end is not None else None
        with open(target, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        picked = b"".join(lines[first - 1:last])
        return await self._send_bytes(request, picked)

    async def _get_tar(self, request: web.Request, path: str) -> web.StreamResponse:
        top = self.vm_path(path)
        if not top.is_dir():
            return _error(404, "not_found", f"no directory {path}")
        with tempfile.TemporaryFile() as spool:
            await asyncio.to_thread(_pack, top, spool)
            size = spool.tell()
            spool.seek(0)
            return await self._send(request, spool, size)

    async def _send_bytes(self, request: web.Request, data: bytes) -> web.StreamResponse:
        return await self._send(request, io.BytesIO(data), len(data))

    async def _send(self, request: web.Request, source, size: int) -> web.StreamResponse:
        faults = self.take_faults()
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        if not faults.undeclared:
            response.content_length = size
        await response.prepare(request)
        sent = 0
        while True:
            piece = source.read(faults.piece)
            if not piece:
                break
            if faults.cut_after is not None and sent + len(piece) > faults.cut_after:
                await response.write(piece[:faults.cut_after - sent])
                request.transport.close()
                raise asyncio.CancelledError()
            await response.write(piece)
            sent += len(piece)
            if faults.stall_after is not None and sent >= faults.stall_after:
                faults.stall_after = None
                await asyncio.sleep(faults.stall_for)
            if faults.every:
                await asyncio.sleep(faults.every)
        await response.write_eof()
        return response

    # Writing -------------------------------------------------------------------------------------
    async def _receive(self, request: web.Request, into) -> bool:
        """Copies the request body into `into`; False when the client went away first."""
        faults = self.take_faults()
        if faults.every or faults.stall_after is not None:
            limit_receive_buffer(request)  # so that the client feels the slow reads
        got = 0
        try:
            while True:
                piece = await request.content.read(faults.piece)
                if not piece:
                    return True
                into.write(piece)
                got += len(piece)
                if faults.cut_after is not None and got >= faults.cut_after:
                    request.transport.close()
                    return False
                if faults.stall_after is not None and got >= faults.stall_after:
                    faults.stall_after = None
                    await asyncio.sleep(faults.stall_for)
                if faults.every:
                    await asyncio.sleep(faults.every)
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            return False
        except Exception as e:  # aiohttp's payload errors
            if type(e).__name__ in ("ClientPayloadError", "ContentLengthError"):
                return False
            raise

    async def _put_file(self, request: web.Request, path: str) -> web.StreamResponse:
        mode_text = request.query.get("mode")
        try:
            mode = int(mode_text, 8) if mode_text is not None else 0o644
        except ValueError:
            return _error(400, "bad_mode", f"mode {mode_text} is not octal")
        target = self.vm_path(path)
        if target.is_dir() and not target.is_symlink():
            return _error(400, "is_a_directory", f"{path} is a directory")
        target.parent.mkdir(parents=True, exist_ok=True)
        fd, temporary = tempfile.mkstemp(prefix=".zz-put-", dir=target.parent)
        try:
            with os.fdopen(fd, "wb") as out:
                if not await self._receive(request, out):
                    raise asyncio.CancelledError()
            os.chmod(temporary, mode & 0o7777)
            os.replace(temporary, target)
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)
        self.uploads += 1
        return web.json_response({"path": path, "bytes": target.stat().st_size})

    async def _put_tar(self, request: web.Request, path: str) -> web.StreamResponse:
        dest = self.vm_path(path)
        with tempfile.TemporaryFile() as spool:
            if not await self._receive(request, spool):
                raise asyncio.CancelledError()
            spool.seek(0)
            try:
                dest.mkdir(parents=True, exist_ok=True)
                await asyncio.to_thread(_extract, spool, dest)
            except (tarfile.TarError, OSError) as e:
                return _error(400, "bad_archive", str(e))
        self.uploads += 1
        return web.json_response({"path": path})


def _pack(top: Path, out) -> None:
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(dirnames) + sorted(filenames):
                full = os.path.join(dirpath, name)
                mode = os.lstat(full).st_mode
                if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode)):
                    continue
                tar.add(full, arcname=os.path.relpath(full, top), recursive=False)


# Archives extract one at a time: two uploads into one tree at once (two syncs of the same
# workspace) would otherwise pull files from under each other between a replace's unlink and the
# write or chmod that follows it, and fail with a spurious "No such file or directory".
_EXTRACTING = threading.Lock()


def _extract(spool, dest: Path) -> None:
    """Checks every member before writing any, then writes them as GNU tar would, never through a link."""
    with _EXTRACTING, tarfile.open(fileobj=spool, mode="r:") as tar:
        members = []
        for member in tar.getmembers():
            if member.isdev() or member.isfifo():
                continue
            members.append(tarfile.data_filter(member, str(dest)))
        for member in members:
            target = dest / member.name
            _replace_other_type(target, member)
            if member.isdir():
                target.mkdir(parents=True, exist_ok=True)
                continue
            tar.extract(member, dest, set_attrs=True, filter="fully_trusted")


def _replace_other_type(target: Path, member: tarfile.TarInfo) -> None:
    try:
        st = os.lstat(target)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        if not member.isdir():
            shutil.rmtree(target)
    else:
        os.unlink(target)  # a new inode: never written through a link or into a hard link's bytes
