"""A stand-in for the service's endpoint proxy in front of one VM: HTTPS on 127.0.0.1 with the
control-plane fake's CA. It forwards a request only when `X-aws-proxy-auth` is a token that fake
minted for this VM, not expired, whose ports include `X-aws-proxy-port`; it strips both headers
on the way, streams the answer back, and refuses anything else with 403.

A WebSocket upgrade is admitted instead by its three subprotocols ("lambda-zizorirs", the token
after "lambda-vuzevoro.authentication.", the port after "lambda-vuzevoro.port."), which are
stripped before the upgrade goes on; the two WebSockets are then bridged message by message,
close codes and reasons included.
"""

from __future__ import annotations

import asyncio
import socket
import ssl
import time
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

import aiohttp
from aiohttp import WSMsgType, web

from .loop_thread import LoopThread

if TYPE_CHECKING:  # the control plane starts proxies itself, so only its type is needed here
    from .control_plane import ControlPlaneFake

_AUTH = "lambda-vuzevoro.authentication."
_PORT = "lambda-vuzevoro.port."
_HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "host",
               "content-length"}


def limit_receive_buffer(request: web.Request, size: int = 256 * 1024) -> None:
    """Caps what the kernel holds of a request body the server has not read yet."""
    sock = request.transport.get_extra_info("socket") if request.transport else None
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


class EndpointProxyFake:
    def __init__(self, control_plane: ControlPlaneFake, vm_id: str, upstreams: Dict[int, str]) -> None:
        self.control_plane = control_plane
        self.vm_id = vm_id
        self.upstreams = dict(upstreams)  # guest port -> the daemon's (or a workload's) base URL
        self.requests: List[Tuple[str, str, List[Tuple[str, str]]]] = []
        self.refusals = 0
        self.unauthorized = 0          # the next this many requests are answered 401
        self.denied_ports: set = set()  # ports whose tokens this proxy treats as not covering them
        self.loopback_guests = False   # a port without an upstream goes to this machine's port of that number
        self._server = LoopThread("zz-proxy-fake")
        self._runner: Optional[web.AppRunner] = None
        self._client: Optional[aiohttp.ClientSession] = None
        self.port = 0

    @property
    def endpoint(self) -> str:
        """The endpoint as the service would report it for a VM behind this proxy."""
        return f"https://127.0.0.1:{self.port}"

    def start(self) -> "EndpointProxyFake":
        self._server.start(self._serve)
        return self

    async def _serve(self) -> None:
        self._client = aiohttp.ClientSession(auto_decompress=False, timeout=aiohttp.ClientTimeout(total=None))
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handler_cancellation=True)
        await self._runner.setup()
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.control_plane.ca.issue_cert("127.0.0.1", "localhost").configure_cert(ctx)
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self) -> None:
        async def close() -> None:
            await self._runner.cleanup()
            await self._client.close()

        self._server.stop(close)

    def _admits(self, token: Optional[str], port_text: Optional[str]) -> Optional[int]:
        """The port the request may go to, or None."""
        if token is None or port_text is None or not port_text.isdigit():
            return None
        minted = self.control_plane.state.minted.get(token)
        port = int(port_text)
        if minted is None or minted.vm_id != self.vm_id or minted.expires_at <= time.time():
            return None
        return port if port in minted.ports and port not in self.denied_ports else None

    def _upstream(self, port: int) -> Optional[str]:
        if port in self.upstreams:
            return self.upstreams[port]
        return f"http://127.0.0.1:{port}" if self.loopback_guests else None

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        self.requests.append((request.method, request.path_qs, list(request.headers.items())))
        if self.unauthorized > 0:
            self.unauthorized -= 1
            return web.json_response({"message": "Unauthorized"}, status=401)
        if request.headers.get("Upgrade", "").lower() == "websocket" and "X-aws-proxy-auth" not in request.headers:
            return await self._websocket(request)
        port = self._admits(request.headers.get("X-aws-proxy-auth"), request.headers.get("X-aws-proxy-port"))
        if port is None:
            self.refusals += 1
            return web.json_response({"message": "Forbidden"}, status=403)
        upstream = self._upstream(port)
        if upstream is None:
            return web.json_response({"message": f"nothing listens on port {port}"}, status=502)
        if request.headers.get("Upgrade", "").lower() == "websocket":
            return await self._bridge(request, upstream, headers={
                k: v for k, v in request.headers.items()
                if k.lower() not in _HOP_BY_HOP and not k.lower().startswith("sec-websocket-")
                and k.lower() not in ("x-aws-proxy-auth", "x-aws-proxy-port")}, protocols=())
        headers = [(k, v) for k, v in request.headers.items()
                   if k.lower() not in _HOP_BY_HOP and k.lower() not in ("x-aws-proxy-auth", "x-aws-proxy-port")]
        # The body is streamed through, as a real proxy does: a slow upstream slows the client down,
        # with no more in between than a proxy's buffer.
        body = request.content if request.body_exists else None
        if body is not None:
            limit_receive_buffer(request)
        try:
            async with self._client.request(request.method, upstream + request.path_qs, headers=headers,
                                            data=body, allow_redirects=False) as answer:
                response = web.StreamResponse(status=answer.status)
                for k, v in answer.headers.items():
                    if k.lower() not in _HOP_BY_HOP:
                        response.headers.add(k, v)
                if answer.content_length is not None:
                    response.content_length = answer.content_length
                await response.prepare(request)
                async for piece in answer.content.iter_any():
                    await response.write(piece)
                await response.write_eof()
                return response
        except aiohttp.ClientConnectorError:
            return web.json_response({"message": f"nothing listens on port {port}"}, status=502)
        except (aiohttp.ClientError, asyncio.TimeoutError):
            # What the upstream did to its connection, the proxy does to the client's.
            request.transport.close()
            raise asyncio.CancelledError()

    async def _websocket(self, request: web.Request) -> web.StreamResponse:
        offered = [p.strip() for p in request.headers.get("Sec-WebSocket-Protocol", "").split(",")]
        token = next((p[len(_AUTH):] for p in offered if p.startswith(_AUTH)), None)
        port_text = next((p[len(_PORT):] for p in offered if p.startswith(_PORT)), None)
        port = self._admits(token, port_text) if "lambda-zizorirs" in offered else None
        if port is None:
            self.refusals += 1
            return web.json_response({"message": "Forbidden"}, status=403)
        upstream = self._upstream(port)
        if upstream is None:
            return web.json_response({"message": f"nothing listens on port {port}"}, status=502)
        headers = {k: v for k, v in request.headers.items()
                   if k.lower() not in _HOP_BY_HOP and not k.lower().startswith("sec-websocket-")}
        return await self._bridge(request, upstream, headers, protocols=("lambda-zizorirs",))

    async def _bridge(self, request: web.Request, upstream: str, headers: Dict[str, str],
                      protocols: Tuple[str, ...]) -> web.StreamResponse:
        url = "ws" + upstream[len("http"):] + request.path_qs
        try:
            up = await self._client.ws_connect(url, headers=headers, max_msg_size=0, autoclose=False, autoping=True)
        except aiohttp.WSServerHandshakeError as refused:
            return web.json_response({"message": "upstream refused"}, status=refused.status)
        except (aiohttp.ClientError, OSError):
            return web.json_response({"message": "upstream unreachable"}, status=502)
        down = web.WebSocketResponse(protocols=protocols, max_msg_size=0, autoclose=False, autoping=True)
        await down.prepare(request)

        async def pipe(src, dst) -> None:
            while True:
                msg = await src.receive()
                if msg.type == WSMsgType.BINARY:
                    await dst.send_bytes(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    await dst.send_str(msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    # An empty close payload goes on as 1000: the same end to the far side. Only the
                    # frame goes on: what the far side still sends flows back until its own close
                    # comes, as RFC 6455 has it (closing `dst` here would drop it).
                    code = msg.data if msg.data and msg.data != 1005 else 1000
                    await dst._writer.close(code, (msg.extra or "").encode())
                    return
                else:
                    if not dst.closed:
                        await dst.close()
                    return

        try:
            await asyncio.gather(pipe(up, down), pipe(down, up))
        except Exception:
            pass
        finally:
            await up.close()
            await down.close()
        return down
