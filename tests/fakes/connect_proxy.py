"""A loopback forward proxy that only does CONNECT, and only to the names it maps.

`ConnectProxy({"github.com": 8443, ...})` tunnels "CONNECT github.com:443" to 127.0.0.1:8443 and
refuses every other target with 403, so nothing a client sends through it leaves loopback. Each
CONNECT target is recorded.
"""

from __future__ import annotations

import asyncio
from typing import Dict, List, Optional

from .loop_thread import LoopThread


class ConnectProxy:
    def __init__(self, routes: Dict[str, int]) -> None:
        self.routes = dict(routes)
        self.port = 0
        self.targets: List[str] = []
        self.refused: List[str] = []
        self._loop = LoopThread("zz-connect-proxy")
        self._server: Optional[asyncio.AbstractServer] = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def _pipe(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                data = await reader.read(1 << 18)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except (ConnectionError, OSError):
                pass

    async def _client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        target = line[1] if len(line) == 3 and line[0] == "CONNECT" else ""
        host, _, port = target.rpartition(":")
        if host not in self.routes or port != "443":
            self.refused.append(target or " ".join(line))
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        self.targets.append(target)
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.routes[host])
        except OSError:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            writer.close()
            return
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))

    def start(self) -> "ConnectProxy":
        async def serve() -> None:
            self._server = await asyncio.start_server(self._client, "127.0.0.1", 0)
            self.port = self._server.sockets[0].getsockname()[1]

        self._loop.start(serve)
        return self

    def stop(self) -> None:
        async def close() -> None:
            self._server.close()
            await self._server.wait_closed()

        self._loop.stop(close)
