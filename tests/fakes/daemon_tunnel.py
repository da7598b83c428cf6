"""The daemon stand-in's tunnel route, `GET /v1/tcp?port=<guest port>[&identity=true]`: a WebSocket
whose binary messages are relayed to a loopback "guest" listening for that port (`guests`, guest
port -> local TCP port) and back.

With `identity=true` the daemon first answers the Noise KK handshake as the responder (with
`noiseprotocol`) for the VM's static key (`vm_private`, 32 bytes, and the launcher's public key
`host_public`), then every message both ways is one sealed transport message, and the daemon seals
an empty message as its end of stream when its reply announced it (flag bit 0). `script` bends the
behaviour for one connection at a time: another reply flag byte, another key or guest port in the
prologue, a close during or after the handshake, no end of stream, a text frame, a tampered tag, an
oversized message; and the hostile daemon's ways: no identity reply at all, a daemon that stops
reading, raw frames that break the protocol, a reset, a handshake answer that accepts what was never
offered.

It closes as an RFC 6455 peer does: the client's close (or its sealed end of stream) ends what the
guest reads, and the daemon goes on relaying what the guest still answers until the guest ends, then
sends its own end of stream and close.
"""

from __future__ import annotations

import asyncio
import os
import socket
import struct
import threading
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from aiohttp import WSMsgType, web
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization
from noise.connection import Keypair, NoiseConnection

PROTOCOL = b"Noise_KK_25519_ChaChaPoly_BLAKE2s"
LABEL = b"ZEZORUZI-TUNNEL"
READY = b"ZEZORUZI-TUNNEL-READY"


def prologue(guest_port: int) -> bytes:
    return LABEL + b"\0" + PROTOCOL + b"\0" + b"2" + b"\0" + b"/v1/tcp" + b"\0" + guest_port.to_bytes(2, "big")


def public_key(private: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


@dataclass
class TunnelScript:
    """How the daemon answers one tunnel connection; the defaults are a sound daemon."""
    flags: Optional[int] = 0x01             # the reply's payload byte; None: an empty payload
    vm_private: Optional[bytes] = None      # answer with another key
    prologue_port: Optional[int] = None     # seal for another guest port
    close_in_handshake: Optional[Tuple[int, str]] = None  # instead of the reply
    before_reply: List[str] = field(default_factory=list)  # "text", "ping" sent before the reply
    # After the handshake (or at once, unverified), before relaying: "text", "tamper", "big",
    # "eos", ("close", code, reason), "drop" (the connection ends without a close frame).
    # ("raw", bytes): those bytes on the wire as they are; ("send", n): one binary message of n bytes
    # (a counting pattern, sealed when verified); "reset": the connection ends with a TCP reset;
    # ("stop-reading", greeting): the greeting's bytes sent, then the daemon reads nothing more.
    actions: List[object] = field(default_factory=list)
    send_eos: bool = True                   # seal an end of stream when the guest ends (if flagged)
    silent_reply: bool = False              # read message 1 and never answer it
    answer_headers: Dict[str, str] = field(default_factory=dict)  # added to the 101 answer
    hold: float = 10.0                      # how long a silent or deaf daemon keeps the connection


def pattern(n: int) -> bytes:
    """n bytes that show where a piece was lost or repeated."""
    block = bytes(range(251))
    return (block * (n // 251 + 1))[:n]


class TunnelRoute:
    def __init__(self) -> None:
        self.guests: Dict[int, int] = {}
        # A port the map lacks is this machine's own loopback port of that number: the local
        # stand-ins' VMs run their processes here, so a server started in one listens here.
        self.loopback_guests = False
        self.vm_private: Optional[bytes] = None
        self.host_public: Optional[bytes] = None
        self.scripts: List[TunnelScript] = []
        self.opened = 0
        self.closes: List[Tuple[Optional[int], bytes]] = []  # the close frames clients sent
        self.requests: List[Dict[str, str]] = []
        self._lock = threading.Lock()
        self._released = threading.Event()

    def release_held(self) -> None:
        """Ends at once every connection a silent or deaf script holds."""
        self._released.set()

    async def _hold(self, s: "TunnelScript") -> None:
        deadline = asyncio.get_running_loop().time() + s.hold
        while not self._released.is_set() and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.05)

    def script(self, *scripts: TunnelScript) -> None:
        with self._lock:
            self.scripts.extend(scripts)

    def _next_script(self) -> TunnelScript:
        with self._lock:
            return self.scripts.pop(0) if self.scripts else TunnelScript()

    async def handle(self, request: web.Request) -> web.StreamResponse:
        port_text = request.query.get("port", "")
        with self._lock:
            self.requests.append(dict(request.headers))
        if not port_text.isdigit():
            return web.json_response({"error": "bad port"}, status=400)
        guest_port = int(port_text)
        verified = request.query.get("identity") == "true"
        script = self._next_script()
        ws = web.WebSocketResponse(max_msg_size=0, autoclose=False, autoping=True)
        for name, value in script.answer_headers.items():
            ws.headers[name] = value
        await ws.prepare(request)
        with self._lock:
            self.opened += 1
        noise = None
        if verified:
            noise = await self._handshake(ws, guest_port, script)
            if noise is None:
                return ws
        if await self._act(ws, noise, script, request):
            return ws
        target = self.guests.get(guest_port, guest_port if self.loopback_guests else None)
        try:
            if target is None:
                raise ConnectionRefusedError
            reader, writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            await ws.close(code=1011, message=f"nothing listens on port {guest_port}".encode())
            return ws
        await self._relay(ws, noise, script, reader, writer)
        return ws

    async def _handshake(self, ws: web.WebSocketResponse, guest_port: int, s: TunnelScript) -> Optional[NoiseConnection]:
        first = await ws.receive()
        if first.type != WSMsgType.BINARY:
            await ws.close()
            return None
        if s.close_in_handshake is not None:
            code, reason = s.close_in_handshake
            await ws.close(code=code, message=reason.encode())
            return None
        noise = NoiseConnection.from_name(PROTOCOL)
        noise.set_as_responder()
        noise.set_keypair_from_private_bytes(Keypair.STATIC, s.vm_private or self.vm_private)
        noise.set_keypair_from_public_bytes(Keypair.REMOTE_STATIC, self.host_public)
        noise.set_prologue(prologue(s.prologue_port if s.prologue_port is not None else guest_port))
        noise.start_handshake()
        if s.silent_reply:
            await self._hold(s)
            return None
        try:
            noise.read_message(first.data)
        except Exception:
            # A daemon holding another key (or bound to another guest port) cannot open message 1;
            # what it answers cannot verify either: a reply of the right length, of random bytes.
            await ws.send_bytes(os.urandom(32 + 1 + 16))
            await self._await_close(ws)
            return None
        for extra in s.before_reply:
            if extra == "text":
                await ws.send_str("hello before the reply")
            elif extra == "ping":
                await ws.ping(b"p")
        payload = b"" if s.flags is None else bytes([s.flags])
        await ws.send_bytes(noise.write_message(payload))
        ready = await ws.receive()
        if ready.type != WSMsgType.BINARY or noise.decrypt(ready.data) != READY:
            await ws.close(code=4003, message=b"no ready marker")
            return None
        noise.eos = s.flags is not None and (s.flags & 1) == 1  # type: ignore[attr-defined]
        return noise

    async def _act(self, ws: web.WebSocketResponse, noise: Optional[NoiseConnection], s: TunnelScript,
                   request: web.Request) -> bool:
        """Runs the scripted actions; True when one of them ended the connection."""
        for action in s.actions:
            if isinstance(action, tuple) and action[0] == "raw":
                request.transport.write(action[1])
                await self._hold(s)
                return True
            if isinstance(action, tuple) and action[0] == "send":
                data = pattern(action[1])
                await ws.send_bytes(noise.encrypt(data) if noise else data)
                continue
            if isinstance(action, tuple) and action[0] == "stop-reading":
                if action[1]:
                    await ws.send_bytes(noise.encrypt(action[1]) if noise else action[1])
                await self._hold(s)
                return True
            if action == "reset":
                sock = request.transport.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                request.transport.abort()
                return True
            if action == "text":
                await ws.send_str("a text frame")
            elif action == "tamper":
                sealed = bytearray(noise.encrypt(b"tampered") if noise else b"tampered")
                sealed[-1] ^= 0x01
                await ws.send_bytes(bytes(sealed))
            elif action == "big":
                await ws.send_bytes(b"\0" * 65536)
            elif action == "eos":
                await ws.send_bytes(noise.encrypt(b""))
                await self._await_close(ws)
                return True
            elif action == "drop":
                ws._writer.transport.close()  # type: ignore[union-attr]
                return True
            elif isinstance(action, tuple) and action[0] == "close":
                await ws.close(code=action[1], message=action[2].encode())
                return True
        return False

    async def _await_close(self, ws: web.WebSocketResponse) -> None:
        try:
            while True:
                msg = await asyncio.wait_for(ws.receive(), 5)
                if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                    self._note_close(msg)
                    break
        except asyncio.TimeoutError:
            pass
        await ws.close()

    def _note_close(self, msg) -> None:
        if msg.type == WSMsgType.CLOSE:
            with self._lock:
                self.closes.append((msg.data if msg.data else None, (msg.extra or "").encode()))

    async def _relay(self, ws: web.WebSocketResponse, noise: Optional[NoiseConnection], s: TunnelScript,
                     reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        chunk = 32768 if noise else 65536

        async def guest_to_client() -> None:
            while True:
                data = await reader.read(chunk)
                if not data:
                    break
                await ws.send_bytes(noise.encrypt(data) if noise else data)
            if noise is not None and noise.eos and s.send_eos:  # type: ignore[attr-defined]
                await ws.send_bytes(noise.encrypt(b""))
                if not ws._closing:  # the client answers the sealed end with its close
                    return
            await ws.close(code=1000)

        def end_guest_input() -> None:
            try:
                if not writer.is_closing() and writer.can_write_eof():
                    writer.write_eof()
            except OSError:
                pass

        async def client_to_guest() -> None:
            # Until the client's close; it, or the client's sealed end of stream before it, ends
            # what the guest reads.
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    data = noise.decrypt(msg.data) if noise else msg.data
                    if noise is not None and not data:
                        end_guest_input()
                        continue
                    writer.write(data)
                    await writer.drain()
            with self._lock:
                self.closes.append((ws.close_code, b""))
            end_guest_input()

        pumping = asyncio.ensure_future(guest_to_client())
        try:
            await client_to_guest()
            # The answer the guest still has goes out before the daemon's own close.
            await asyncio.wait_for(asyncio.shield(pumping), 30)
        except Exception:
            pass
        finally:
            pumping.cancel()
            writer.close()
            try:
                await writer.wait_closed()
            except Exception:
                pass
            if not ws.closed:
                await ws.close()
