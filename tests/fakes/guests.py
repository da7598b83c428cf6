"""Loopback stand-ins for the programs a VM serves on its guest ports: a TCP echo and a TCP sink
(reads everything, answers nothing, counts bytes), each on 127.0.0.1 with an OS-chosen port and a
thread per connection.
"""

from __future__ import annotations

import socket
import threading
from typing import List


class _ThreadedGuest:
    """A listener on 127.0.0.1 with an OS-chosen port and a thread per connection, each served by
    `_serve(conn)`."""

    def __init__(self, thread_name: str) -> None:
        self.connections = 0
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._open: List[socket.socket] = []
        self._closed = False
        threading.Thread(target=self._accept, name=thread_name, daemon=True).start()

    def _accept(self) -> None:
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
                self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Stops listening and cuts every connection, so nothing stays blocked on one."""
        self._closed = True
        self._listener.close()
        with self._lock:
            for conn in self._open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class TcpGuest(_ThreadedGuest):
    def __init__(self, echo: bool = True) -> None:
        self.echo = echo
        self.received = 0
        super().__init__("zz-guest")

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    break
                with self._lock:
                    self.received += len(data)
                if self.echo:
                    try:
                        conn.sendall(data)
                    except OSError:
                        return
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass


class HttpGuest:
    """An aiohttp app a VM might serve, on 127.0.0.1 with an OS-chosen port:

    - `GET /len/<n>`: n bytes with their length; `GET /chunked/<n>`: n bytes chunked;
    - `GET /stream/<n>`: n pieces of 64 KiB, written as the client takes them (`streamed` counts
      the bytes written so far);
    - `GET /trailers`: a chunked body of "data" followed by a trailer field;
    - `GET /redirect`: a 302 to /len/3;
    - `GET /slow-head/<seconds>`, `GET /slow-body/<seconds>`: a stall before the head, or between
      the two halves of a 10-byte body;
    - `POST /size`: the length of the body it read; `* /headers`: the request headers as JSON;
    - `GET /ws`: a WebSocket echo.
    """

    def __init__(self) -> None:
        from .loop_thread import LoopThread

        self._server = LoopThread("zz-http-guest")
        self._runner = None
        self.port = 0
        self.streamed = 0

    def start(self) -> "HttpGuest":
        self._server.start(self._serve)
        return self

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def _serve(self) -> None:
        from aiohttp import web

        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handler_cancellation=True)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self) -> None:
        self._server.stop(self._runner.cleanup)

    async def _handle(self, request):
        import asyncio
        import json

        from aiohttp import WSMsgType, web

        parts = request.path.strip("/").split("/")
        head = parts[0]
        if head == "len":
            return web.Response(body=b"x" * int(parts[1]))
        if head == "stream":
            response = web.StreamResponse()
            response.content_length = int(parts[1]) * 65536
            await response.prepare(request)
            piece = b"s" * 65536
            for _ in range(int(parts[1])):
                await response.write(piece)
                self.streamed += len(piece)
            await response.write_eof()
            return response
        if head == "chunked":
            response = web.StreamResponse()
            response.enable_chunked_encoding()
            await response.prepare(request)
            await response.write(b"c" * int(parts[1]))
            await response.write_eof()
            return response
        if head == "trailers":
            request.transport.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
                                    b"Connection: close\r\n\r\n4\r\ndata\r\n0\r\nX-Sum: 42\r\n\r\n")
            request.transport.close()
            raise asyncio.CancelledError()
        if head == "redirect":
            return web.Response(status=302, headers={"Location": "/len/3"})
        if head == "slow-head":
            await asyncio.sleep(float(parts[1]))
            return web.Response(body=b"late")
        if head == "slow-body":
            response = web.StreamResponse()
            response.content_length = 10
            await response.prepare(request)
            await response.write(b"01234")
            await asyncio.sleep(float(parts[1]))
            await response.write(b"56789")
            await response.write_eof()
            return response
        if head == "size":
            body = await request.read()
            return web.Response(text=str(len(body)))
        if head == "headers":
            return web.json_response([[k, v] for k, v in request.headers.items()])
        if head == "ws":
            ws = web.WebSocketResponse()
            await ws.prepare(request)
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    await ws.send_bytes(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    await ws.send_str(msg.data)
            return ws
        return web.Response(status=404, text=json.dumps({"path": request.path}))


class GuestRequest:
    """One request as a scripted guest read it: the request line's parts, the header fields in
    order, and the body (read by its Content-Length)."""

    def __init__(self, method: str, target: str, headers: List[tuple], body: bytes) -> None:
        self.method = method
        self.target = target
        self.headers = headers
        self.body = body

    def header(self, name: str):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)


class ScriptedHttpGuest(_ThreadedGuest):
    """A raw HTTP/1.1 guest on 127.0.0.1 that answers each request with whatever its script writes,
    strict or hostile: interim answers, upgrades, silence, resets.

    `script(request, conn)` writes the answer to the socket itself and returns True to read the
    next request on the connection, or False to read no more (the guest then holds the connection
    until the forward ends it, and notes when that happened in `ended_at`).
    """

    def __init__(self, script) -> None:
        self.script = script
        self.requests: List[GuestRequest] = []
        self.ended_at: List[float] = []
        super().__init__("zz-scripted-guest")

    @staticmethod
    def _read_request(conn: socket.socket, pending: bytearray):
        while b"\r\n\r\n" not in pending:
            data = conn.recv(65536)
            if not data:
                return None
            pending += data
        head, _, rest = bytes(pending).partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        length = int(next((v for k, v in headers if k.lower() == "content-length"), "0"))
        while len(rest) < length:
            data = conn.recv(65536)
            if not data:
                return None
            rest += data
        pending[:] = rest[length:]
        return GuestRequest(method, target, headers, rest[:length])

    def _serve(self, conn: socket.socket) -> None:
        import time

        pending = bytearray()
        try:
            while True:
                request = self._read_request(conn, pending)
                if request is None:
                    return
                with self._lock:
                    self.requests.append(request)
                if not self.script(request, conn):
                    break
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            with self._lock:
                self.ended_at.append(time.monotonic())
            conn.close()


def reset(conn: socket.socket) -> None:
    """Closes `conn` with a TCP reset instead of an end of stream."""
    import struct

    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
