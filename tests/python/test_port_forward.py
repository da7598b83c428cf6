"""Session.port_forward against an HTTP guest, straight to it (a direct session) or through the
endpoint proxy stand-in (an attached one): the Host check, body limits and deadlines, the proxy's
refusals, what headers travel, trailers, redirects, a WebSocket upgrade with bytes behind its
handshake, idle keep-alive, request smuggling, and what the report counts."""

import asyncio
import os
import socket
import struct
import time

import pytest

import zezoruzi
from fakes.fixtures import VM_ID
from fakes.guests import HttpGuest

REGION = zezoruzi.Region.us_east_1()
GUEST_PORT = 8080


@pytest.fixture
def guest():
    app = HttpGuest().start()
    yield app
    app.stop()


@pytest.fixture
def direct_forward(guest):
    """A forward of a direct session: the endpoint with the guest's port is the guest itself."""
    forward = zezoruzi.Session.direct("http://127.0.0.1:1", "tok").port_forward(guest.port)
    yield forward
    forward.stop(0)


@pytest.fixture
def proxied(proxied_vm, daemon, guest):
    proxied_vm.upstreams[GUEST_PORT] = guest.url
    return zezoruzi.Session.attach(REGION, VM_ID, proxied_vm.endpoint, daemon.agent_token)


def port_of(handle):
    return int(handle.local_address.rsplit(":", 1)[1])


def exchange(handle, data, wait=3.0, parts=()):
    """Sends `data` (then each of `parts` after its delay), reads until the server closes or `wait`
    passes quietly, and answers the bytes read."""
    conn = socket.create_connection(("127.0.0.1", port_of(handle)))
    conn.sendall(data)
    for delay, more in parts:
        time.sleep(delay)
        try:
            conn.sendall(more)
        except OSError:
            break
    conn.settimeout(wait)
    out = b""
    try:
        while True:
            piece = conn.recv(1 << 16)
            if not piece:
                break
            out += piece
    except (socket.timeout, ConnectionResetError):
        pass
    conn.close()
    return out


def get(handle, path, host=None, extra=""):
    host = host if host is not None else f"127.0.0.1:{port_of(handle)}"
    return exchange(handle, f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n{extra}\r\n".encode())


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply else None


def body_of(reply):
    return reply.split(b"\r\n\r\n", 1)[1]


@pytest.mark.parametrize("host,accepted", [
    ("localhost:{port}", True), ("LOCALHOST:{port}", True), ("localhost:{other}", False), ("localhost", False),
    ("localhost:", False), ("user@localhost:{port}", False), ("127.0.0.2:{port}", True),
    ("[::1]:{port}", True), ("example.com:{port}", False),
])
def test_the_host_must_name_the_forward(direct_forward, host, accepted):
    port = port_of(direct_forward)
    reply = get(direct_forward, "/len/3", host=host.format(port=port, other=port + 1))
    if accepted:
        assert status_of(reply) == 200 and body_of(reply) == b"xxx"
    else:
        assert status_of(reply) == 403
        assert body_of(reply) == b"the request Host must name the local forward and its port"
        assert b"content-type: text/plain; charset=utf-8" in reply.lower()


def test_no_host_and_two_hosts_are_refused_and_counted(direct_forward):
    port = port_of(direct_forward)
    assert status_of(exchange(direct_forward, b"GET /len/1 HTTP/1.0\r\n\r\n")) == 403
    two = f"GET /len/1 HTTP/1.1\r\nHost: localhost:{port}\r\nHost: localhost:{port}\r\n\r\n".encode()
    assert status_of(exchange(direct_forward, two)) == 403
    report = direct_forward.stop()
    assert report.refused == 2
    assert [(e.kind, e.code) for e in report.ended] == [("refused", 403)] * 2


def test_body_limits_and_deadline(direct_forward):
    port = port_of(direct_forward)
    head = f"POST /size HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n"
    started = time.monotonic()
    over = exchange(direct_forward, (head + "Content-Length: 16777217\r\n\r\n").encode())
    assert status_of(over) == 413 and body_of(over) == b"the local request body exceeds 16 MiB"
    assert time.monotonic() - started < 2  # answered at once, nothing of the body read
    exact = exchange(direct_forward, (head + "Content-Length: 16777216\r\n\r\n").encode() + b"b" * 16777216, wait=20)
    assert status_of(exact) == 200 and body_of(exact) == b"16777216"
    chunk = b"%x\r\n%s\r\n" % (1 << 20, b"c" * (1 << 20))
    chunked = exchange(direct_forward, (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunk * 16 +
                       b"1\r\nc\r\n0\r\n\r\n", wait=20)
    assert status_of(chunked) == 413
    late = exchange(direct_forward, (head + "Content-Length: 4\r\n\r\n").encode() + b"abc", parts=[(6, b"d")], wait=10)
    assert status_of(late) == 408 and body_of(late) == b"the local request body timed out"


def test_endpoint_refusals_are_explained_and_counted(proxied, proxied_vm):
    forward = proxied.port_forward(GUEST_PORT)
    proxied_vm.unauthorized = 1
    unauthorized = get(forward, "/len/1")
    assert status_of(unauthorized) == 401
    assert body_of(unauthorized).startswith(b"the endpoint proxy rejected the credential (401).")
    proxied_vm.denied_ports.add(GUEST_PORT)
    denied = get(forward, "/len/1")
    assert status_of(denied) == 403
    assert body_of(denied).decode() == (
        "the endpoint proxy refused the request for port 8080 (403 Access to port denied): the minted token's "
        "scope does not cover it. Nothing was wrong with the guest \u2014 the credential never authorized this port.")
    proxied_vm.denied_ports.clear()
    del proxied_vm.upstreams[GUEST_PORT]
    dead = get(forward, "/len/1")
    assert status_of(dead) == 502
    assert body_of(dead).decode().startswith("the endpoint proxy reached the VM and found nothing listening on port 8080")
    report = forward.stop()
    assert report.refused == 3 and [e.code for e in report.ended] == [401, 403, 502]
    assert report.proxy_token_mints == 1


def test_headers_travel_as_they_should(proxied, proxied_vm):
    forward = proxied.port_forward(GUEST_PORT)
    reply = get(forward, "/headers", extra="Connection: keep-alive, X-Listed\r\nX-Listed: 1\r\nKeep-Alive: 5\r\n"
                                           "X-Aws-Proxy-Auth: forged\r\nx-aws-proxy-port: 1\r\nX-Kept: yes\r\n"
                                           "Authorization: Bearer mine\r\n")
    assert status_of(reply) == 200
    seen = {k.lower(): v for k, v in __import__("json").loads(body_of(reply))}
    assert seen["x-kept"] == "yes" and seen["authorization"] == "Bearer mine"
    assert "x-listed" not in seen and "keep-alive" not in seen
    _, _, sent = proxied_vm.requests[-1]
    sent = [(k.lower(), v) for k, v in sent]
    assert ("x-aws-proxy-auth", "forged") not in sent
    assert [v for k, v in sent if k == "x-aws-proxy-port"] == ["8080"]
    forward.stop()


def test_trailers_are_dropped_and_redirects_pass_unchanged(direct_forward):
    trailers = get(direct_forward, "/trailers")
    assert status_of(trailers) == 200
    assert body_of(trailers) == b"4\r\ndata\r\n0\r\n\r\n"
    assert b"X-Sum" not in trailers
    redirect = get(direct_forward, "/redirect")
    assert status_of(redirect) == 302 and b"Location: /len/3\r\n" in redirect


def ws_frame(payload: bytes) -> bytes:
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x82, 0x80 | len(payload)]) + mask + masked


@pytest.mark.parametrize("kind", ["direct", "proxied"])
def test_a_websocket_echo_with_bytes_behind_the_handshake(request, guest, kind):
    session = (zezoruzi.Session.direct("http://127.0.0.1:1", "tok") if kind == "direct"
               else request.getfixturevalue("proxied"))
    forward = session.port_forward(guest.port if kind == "direct" else GUEST_PORT)
    port = port_of(forward)
    conn = socket.create_connection(("127.0.0.1", port))
    handshake = (f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()
    conn.sendall(handshake + ws_frame(b"early"))  # one packet: the frame rides behind the request
    conn.settimeout(5)
    got = b""
    while b"early" not in got:
        piece = conn.recv(4096)
        assert piece
        got += piece
    assert got.startswith(b"HTTP/1.1 101 ")
    assert got.endswith(b"\x82\x05early")
    conn.close()
    report = forward.stop(5)
    assert report.upgrades == 1 and report.refused == 0


def test_an_idle_kept_connection_ends_clean_and_a_silent_one_fails(direct_forward):
    port = port_of(direct_forward)
    conn = socket.create_connection(("127.0.0.1", port))
    conn.sendall(f"GET /len/2 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
    conn.settimeout(10)
    started = time.monotonic()
    got = b""
    while True:
        piece = conn.recv(4096)
        if not piece:
            break
        got += piece
    assert 4.5 < time.monotonic() - started < 8
    assert status_of(got) == 200
    conn.close()
    silent = socket.create_connection(("127.0.0.1", port))
    silent.settimeout(10)
    assert silent.recv(1) == b""
    silent.close()
    report = direct_forward.stop()
    assert [(e.kind, e.detail) for e in report.ended] == [
        ("failed", "the local HTTP connection failed: read header from client timeout")]


def test_ambiguous_framing_is_refused_with_400(direct_forward):
    port = port_of(direct_forward)
    reply = exchange(direct_forward, f"POST /size HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: 3\r\n"
                                     f"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n".encode())
    assert status_of(reply) == 400 and b"Connection: close" in reply
    report = direct_forward.stop()
    assert [e.kind for e in report.ended] == ["failed"]


def test_the_awaited_twin_and_its_context_manager(guest):
    session = zezoruzi.Session.direct("http://127.0.0.1:1", "tok")

    async def main():
        async with await session.port_forward_async(guest.port) as forward:
            port = port_of(forward)
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(f"GET /len/4 HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n".encode())
            reply = await reader.read()
            writer.close()
        return reply, forward.running, repr(forward)

    reply, running, shown = asyncio.run(main())
    assert body_of(reply) == b"xxxx" and running is False
    assert shown.startswith("PortForward(local_address=127.0.0.1:") and shown.endswith("running=false)")


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def wait_until_still(read, quiet=1.0, limit=120.0):
    """Polls `read` until its value, once above zero, has not changed for `quiet` seconds (or until
    `limit` passes) and answers that value."""
    value, since, started = read(), time.monotonic(), time.monotonic()
    while (not value or time.monotonic() - since < quiet) and time.monotonic() - started < limit:
        time.sleep(0.1)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
    return value


def test_a_local_client_that_reads_nothing_stalls_the_guest(direct_forward, guest):
    port = port_of(direct_forward)
    conn = socket.create_connection(("127.0.0.1", port))
    before = rss_bytes()
    conn.sendall(f"GET /stream/4096 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())  # 256 MiB offered
    # The guest stops once the hops between it and the local client are full; a forward that kept
    # reading would let it send all 256 MiB. Reading nothing locally keeps the measure exact.
    sent = wait_until_still(lambda: guest.streamed)
    assert 0 < sent < 64 * (1 << 20)
    assert rss_bytes() - before < 64 * (1 << 20)
    conn.close()
