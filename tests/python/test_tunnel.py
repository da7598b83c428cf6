"""Session.tunnel against the daemon stand-in's /v1/tcp route (directly, and through the endpoint
proxy for an attached session): bytes intact both ways, verified and not, blocking and awaited;
how each way a connection ends is counted and whether its local socket is reset; the handle's
address, stop, limits and drop."""

import asyncio
import base64
import gc
import os
import re
import socket
import struct
import threading
import time

import pytest

import zezoruzi
from fakes.daemon_tunnel import TunnelScript, pattern, public_key
from fakes.fixtures import VM_ID
from fakes.guests import TcpGuest

REGION = zezoruzi.Region.us_east_1()
GUEST_PORT = 8080
MIB = 1 << 20


@pytest.fixture
def guest(daemon):
    echo = TcpGuest()
    daemon.tunnel.guests[GUEST_PORT] = echo.port
    yield echo
    echo.close()


@pytest.fixture
def identity(daemon):
    host_seed, vm_seed = os.urandom(32), os.urandom(32)
    daemon.tunnel.vm_private = vm_seed
    daemon.tunnel.host_public = public_key(host_seed)
    return zezoruzi.TunnelIdentity(base64.b64encode(host_seed).decode(), base64.b64encode(public_key(vm_seed)).decode())


@pytest.fixture
def direct(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


@pytest.fixture
def attached(proxied_vm, daemon):
    return zezoruzi.Session.attach(REGION, VM_ID, proxied_vm.endpoint, daemon.agent_token)


def address(handle):
    host, port = handle.local_address.rsplit(":", 1)
    return host.strip("[]"), int(port)


def ended_by(error):
    return "reset" if isinstance(error, (ConnectionResetError, BrokenPipeError)) else type(error).__name__


def exchange(handle, payload, settle=0.3):
    """Sends `payload`, half-closes once the echo has had time to come back, and answers what was
    read and how the connection ended: "eof", or "reset" (a reset seen by a read or a write)."""
    conn = socket.create_connection(address(handle))
    got = bytearray()
    ending = []

    def read():
        try:
            while True:
                piece = conn.recv(1 << 16)
                if not piece:
                    ending.append("eof")
                    return
                got.extend(piece)
        except OSError as e:
            ending.append(ended_by(e))

    # The first bytes go before the reader thread starts: a thread can wait milliseconds to first
    # run on a loaded machine, and a tunnel that ends early would by then have closed its side, so
    # late bytes would meet a reset instead of the connection's end. A socket buffer holds them
    # whatever the far end does; the rest follows once the echo is being read.
    early = 65536
    try:
        conn.sendall(payload[:early])
    except OSError as e:
        ending.append(ended_by(e))
    reader = threading.Thread(target=read)
    reader.start()
    try:
        if not ending:
            conn.sendall(payload[early:])
        deadline = time.monotonic() + 20
        while len(got) < len(payload) and not ending and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(settle)
        conn.shutdown(socket.SHUT_WR)
    except OSError as e:
        ending.append(ended_by(e))
    reader.join(20)
    conn.close()
    return bytes(got), ending[0] if ending else "open"


def four_at_once(handle):
    payloads = [os.urandom(MIB) for _ in range(4)]
    results = [None] * 4

    def run(i):
        results[i] = exchange(handle, payloads[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return payloads, results


@pytest.mark.parametrize("verified", [False, True], ids=["unverified", "verified"])
@pytest.mark.parametrize("kind", ["direct", "attached"])
def test_four_connections_carry_a_mib_each_way(request, guest, identity, verified, kind):
    session = request.getfixturevalue(kind)
    tunnel = session.tunnel(GUEST_PORT, verify_identity=identity if verified else None)
    payloads, results = four_at_once(tunnel)
    for sent, (got, _) in zip(payloads, results):
        assert got == sent
    report = tunnel.stop()
    assert (report.served, report.refused, report.truncated, report.unproven) == (4, 0, 0, 0)
    assert report.ended == []
    assert report.proxy_token_mints == (1 if kind == "attached" else 0)


@pytest.mark.parametrize("verified", [False, True], ids=["unverified", "verified"])
@pytest.mark.parametrize("kind", ["direct", "attached"])
def test_the_awaited_twin_carries_the_same(request, guest, identity, verified, kind):
    session = request.getfixturevalue(kind)

    async def one(host, port, payload):
        reader, writer = await asyncio.open_connection(host, port)

        async def send():
            writer.write(payload)
            await writer.drain()

        sending = asyncio.ensure_future(send())
        got = await reader.readexactly(len(payload))
        await sending
        writer.close()
        return got == payload

    async def main():
        tunnel = await session.tunnel_async(GUEST_PORT, verify_identity=identity if verified else None)
        host, port = address(tunnel)
        same = await asyncio.gather(*(one(host, port, os.urandom(MIB)) for _ in range(4)))
        report = await tunnel.stop_async()
        return same, report

    same, report = asyncio.run(main())
    assert same == [True] * 4
    assert report.served == 4 and report.refused == 0
    assert report.proxy_token_mints == (1 if kind == "attached" else 0)


# Each way a connection can end, on an unverified tunnel and on a verified one whose daemon seals
# an end of stream (flags 0x01) or not (0x00): the end listed (kind, code, detail), and whether the
# local client sees a reset (None: not checked).
VERIFY_FAILED = ("the identity handshake reply did not verify against the pinned key and expected tunnel "
                 "context (protocol 2, route /v1/tcp, guest port 8080)")
ROWS = [
    # id, verified, script, expected end (None: clean), local end
    ("clean", False, TunnelScript(), None, "eof"),
    ("refused-1011", False, TunnelScript(actions=[("close", 1011, "guest down")]), ("refused", 1011, "guest down"),
     "eof"),
    ("close-1000", False, TunnelScript(actions=[("close", 1000, "bye")]), None, "eof"),
    # The connection ends without a close frame: a cut, whichever of the read and the send meets it.
    ("dropped", False, TunnelScript(actions=["drop"]), ("failed", None, re.compile(
        r"the tunnel's WebSocket ended without a close frame, so its stream may have been cut short"
        r"|(reading|sending) .*WebSocket.* failed: .*")), "reset"),
    ("text-unverified", False, TunnelScript(actions=["text"]), None, "eof"),
    ("v-clean-eos", True, TunnelScript(flags=0x01), None, "eof"),
    ("v-daemon-eos", True, TunnelScript(flags=0x01, actions=["eos"]), None, "eof"),
    ("v-refused", True, TunnelScript(actions=[("close", 1011, "guest down")]), ("refused", 1011, "guest down"),
     "reset"),
    ("v-truncated", True, TunnelScript(flags=0x01, actions=[("close", 1000, "")]), ("truncated", None, ""),
     "reset"),
    ("v-unproven", True, TunnelScript(flags=0x00, actions=[("close", 1000, "")]), ("unproven", None, ""), "eof"),
    ("v-unproven-empty-flags", True, TunnelScript(flags=None, actions=["drop"]), ("unproven", None, ""), "eof"),
    ("v-flag-0x03", True, TunnelScript(flags=0x03, actions=["drop"]), ("truncated", None, ""),
     "reset"),
    ("v-flag-0x02", True, TunnelScript(flags=0x02, actions=["drop"]), ("unproven", None, ""), "eof"),
    ("v-text", True, TunnelScript(actions=["text"]),
     ("failed", None, "a verified tunnel received a text frame, which cannot be a Noise message"),
     "reset"),
    ("v-tampered", True, TunnelScript(actions=["tamper"]),
     ("failed", None, "a tunnel frame did not authenticate: "), "reset"),
    ("v-oversized", True, TunnelScript(actions=["big"]),
     ("failed", None, "a tunnel frame did not authenticate: "), "reset"),
    # The local bytes were never read: the close discards them, so the client still reads its end.
    ("v-close-1000-in-handshake", True, TunnelScript(close_in_handshake=(1000, "")), None, "eof"),
    ("v-close-4003-in-handshake", True, TunnelScript(close_in_handshake=(4003, "not yours")),
     ("refused", 4003, "not yours"), "reset"),
    ("v-skips-text-and-ping", True, TunnelScript(before_reply=["text", "ping"]), None, "eof"),
    ("v-another-key", True, TunnelScript(vm_private=os.urandom(32)), ("failed", None, VERIFY_FAILED),
     "reset"),
    ("v-another-port", True, TunnelScript(prologue_port=8081), ("failed", None, VERIFY_FAILED),
     "reset"),
]


@pytest.mark.parametrize("verified,script,expected,local_end", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_every_end_is_counted_and_a_doubtful_verified_end_resets(direct, daemon, guest, identity, verified, script,
                                                                  expected, local_end):
    daemon.tunnel.script(script)
    tunnel = direct.tunnel(GUEST_PORT, verify_identity=identity if verified else None)
    got, ending = exchange(tunnel, b"ping", settle=0.5)
    report = tunnel.stop(5)
    assert local_end is None or ending == local_end
    if expected is None:
        assert report.ended == [] and report.refused == report.truncated == report.unproven == 0
        if script.actions == [] and script.close_in_handshake is None:
            assert got == b"ping"
        return
    kind, code, detail = expected
    [end] = report.ended
    assert (end.kind, end.code) == (kind, code)
    if isinstance(detail, re.Pattern):
        assert detail.fullmatch(end.detail), end.detail
    else:
        assert end.detail.startswith(detail) if detail.endswith(": ") else end.detail == detail
    assert end.peer.startswith("127.0.0.1:")
    assert report.refused == (1 if kind in ("refused", "failed") else 0)
    assert report.truncated == (1 if kind == "truncated" else 0)
    assert report.unproven == (1 if kind == "unproven" else 0)


def test_a_local_end_sends_the_sealed_end_of_stream_and_an_empty_close(direct, daemon, guest, identity):
    tunnel = direct.tunnel(GUEST_PORT, verify_identity=identity)
    assert exchange(tunnel, b"abc") == (b"abc", "eof")
    tunnel.stop(5)
    # aiohttp reports a close without a status code as code 0.
    assert daemon.tunnel.closes and daemon.tunnel.closes[-1][0] in (None, 0)


def test_the_upgrade_carries_the_bearer_and_for_a_proxy_the_daemon_port(attached, direct, daemon, guest):
    for session in (direct, attached):
        tunnel = session.tunnel(GUEST_PORT)
        exchange(tunnel, b"x")
        tunnel.stop(5)
    seen = daemon.tunnel.requests
    assert all(r.get("Authorization") == f"Bearer {daemon.agent_token}" for r in seen)
    assert "Sec-WebSocket-Protocol" not in seen[0]


def test_a_failed_open_is_listed_and_the_tunnel_keeps_serving(daemon, guest):
    tunnel = zezoruzi.Session.direct(daemon.url, "wrong-token").tunnel(GUEST_PORT)
    exchange(tunnel, b"x")
    exchange(tunnel, b"y")
    report = tunnel.stop(5)
    assert report.served == 2 and report.refused == 2
    assert all(e.kind == "failed" and e.code is None for e in report.ended)
    assert report.ended[0].detail.startswith("the tunnel handshake to port 8080 failed: ")
    assert "401" in report.ended[0].detail
    assert repr(report.ended[0]).startswith("ConnectionEnd(peer=127.0.0.1:") and repr(report.ended[0]).endswith(
        ", kind=failed, code=None)")


# ---- the handle ----

def test_default_bind_is_loopback_on_a_picked_port(direct):
    tunnel = direct.tunnel(GUEST_PORT)
    host, port = address(tunnel)
    assert host == "127.0.0.1" and port != 0
    assert repr(tunnel) == f"Tunnel(local_address={tunnel.local_address}, running=true)"
    assert tunnel.running
    report = tunnel.stop()
    assert repr(report) == "TunnelReport(served=0, refused=0, truncated=0, unproven=0, stopped=stopped)"
    assert not tunnel.running and repr(tunnel).endswith("running=false)")
    assert tunnel.stop().served == 0


def test_ipv6_loopback_and_refused_binds(direct, guest):
    six = direct.tunnel(GUEST_PORT, bind="[::1]:0")
    assert six.local_address.startswith("[::1]:")
    assert exchange(six, b"six") == (b"six", "eof")
    six.stop()
    with pytest.raises(zezoruzi.InvalidArgError) as named:
        direct.tunnel(GUEST_PORT, bind="localhost:8080")
    assert str(named.value) == ('"localhost:8080" is not a local address to listen on, such as 127.0.0.1:0: '
                                "invalid socket address syntax")
    first = direct.tunnel(GUEST_PORT)
    with pytest.raises(zezoruzi.InvalidArgError) as taken:
        direct.tunnel(GUEST_PORT, bind=first.local_address)
    assert str(taken.value).startswith(f"could not bind {first.local_address}: ")
    assert str(taken.value).endswith(". Another process is probably already listening there; pass a different local port.")
    assert first.running
    first.stop()


@pytest.mark.parametrize("kwargs,error", [
    ({"guest_port": 70000}, OverflowError), ({"guest_port": -1}, OverflowError), ({"guest_port": "8080"}, TypeError),
    ({"guest_port": 1, "max_connections": -1}, OverflowError), ({"guest_port": 1, "verify_identity": "k"}, TypeError),
    ({"guest_port": 1, "bind": 5}, TypeError),
])
def test_argument_refusals(direct, kwargs, error):
    with pytest.raises(error):
        direct.tunnel(**kwargs)


def test_stop_waits_cuts_after_a_timeout_and_answers_equal_reports(direct, guest):
    tunnel = direct.tunnel(GUEST_PORT)
    held = [socket.create_connection(address(tunnel)) for _ in range(2)]
    for c in held:
        c.sendall(b"x")
        assert c.recv(1) == b"x"
    with pytest.raises(zezoruzi.InvalidArgError, match="-1.0 seconds is not a duration"):
        tunnel.stop(-1)
    assert tunnel.running
    started = time.monotonic()
    report = tunnel.stop(0.5)
    assert 0.4 < time.monotonic() - started < 3
    assert report.served == 2 and report.refused == 2
    assert [(e.kind, e.detail) for e in report.ended] == [("failed", "the connection was cut when its loop stopped")] * 2
    assert repr(tunnel.stop()) == repr(report)
    for c in held:
        c.close()


def test_stop_without_timeout_waits_for_the_client(direct, guest):
    tunnel = direct.tunnel(GUEST_PORT)
    conn = socket.create_connection(address(tunnel))
    conn.sendall(b"x")
    assert conn.recv(1) == b"x"
    done = []
    stopper = threading.Thread(target=lambda: done.append(tunnel.stop()))
    stopper.start()
    time.sleep(0.5)
    assert not done and tunnel.running
    conn.shutdown(socket.SHUT_WR)
    stopper.join(10)
    conn.close()
    assert done and done[0].served == 1 and done[0].ended == []


def test_connection_limits(direct, guest):
    none = direct.tunnel(GUEST_PORT, max_connections=0)
    deadline = time.monotonic() + 5
    while none.running and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not none.running
    assert repr(none.stop()) == "TunnelReport(served=0, refused=0, truncated=0, unproven=0, stopped=limit)"

    two = direct.tunnel(GUEST_PORT, max_connections=2)
    held = [socket.create_connection(address(two)) for _ in range(2)]
    for c in held:
        c.sendall(b"x")
        assert c.recv(1) == b"x"
    third = socket.create_connection(address(two))  # waits in the backlog, never accepted
    third.settimeout(0.3)
    with pytest.raises(socket.timeout):
        third.recv(1)
    for c in held:
        c.close()
    report = two.stop()
    assert report.served == 2 and report.stopped == "limit"
    third.settimeout(5)
    try:
        assert third.recv(1) == b""
    except ConnectionResetError:
        pass
    third.close()


def test_a_dropped_handle_cuts_its_connections_and_frees_its_port(direct, guest):
    tunnel = direct.tunnel(GUEST_PORT)
    where = tunnel.local_address
    conn = socket.create_connection(address(tunnel))
    conn.sendall(b"x")
    assert conn.recv(1) == b"x"
    del tunnel
    gc.collect()
    conn.settimeout(5)
    assert conn.recv(1) == b""
    conn.close()
    deadline = time.monotonic() + 5
    while True:
        try:
            again = direct.tunnel(GUEST_PORT, bind=where)
            break
        except zezoruzi.InvalidArgError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    again.stop()


def test_with_blocks_wait_and_let_exceptions_through(direct, guest):
    with pytest.raises(KeyError):
        with direct.tunnel(GUEST_PORT) as tunnel:
            assert exchange(tunnel, b"w") == (b"w", "eof")
            raise KeyError("inside")
    assert not tunnel.running

    async def main():
        async with await direct.tunnel_async(GUEST_PORT) as t:
            assert t.running
        return t.running

    assert asyncio.run(main()) is False



def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_a_local_client_that_reads_nothing_stalls_the_sender(direct, guest):
    tunnel = direct.tunnel(GUEST_PORT)
    conn = socket.create_connection(address(tunnel))
    conn.setblocking(False)
    before = rss_bytes()
    sent, piece, quiet_since = 0, b"z" * 65536, time.monotonic()
    while time.monotonic() - quiet_since < 1.0 and sent < 512 * MIB:
        try:
            sent += conn.send(piece)
            quiet_since = time.monotonic()
        except BlockingIOError:
            time.sleep(0.01)
    # The echo comes back to a client that never reads it: every hop fills and the sender stops.
    # What fills holds the kernel's socket buffers, which grow with the machine's load, and the
    # in-process stand-ins' own: the bound is well above both and far below an unbounded relay.
    assert sent < 128 * MIB, sent
    assert rss_bytes() - before < 128 * MIB
    conn.close()
    tunnel.stop(5)


def test_a_sandbox_launched_with_an_identity_proves_it_through_the_proxy(control_plane):
    from fakes.control_plane import ACCOUNT

    sandbox = zezoruzi.Sandbox(REGION)
    session = sandbox.run(image_identifier=f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base", identity=True)
    vm = control_plane.vms.only()
    echo = TcpGuest()
    vm.daemon.tunnel.guests[GUEST_PORT] = echo.port
    try:
        with session.tunnel(GUEST_PORT, verify_identity=sandbox.tunnel_identity) as tunnel:
            payload = os.urandom(MIB)
            assert exchange(tunnel, payload) == (payload, "eof")
            # Without the identity the same session carries connections unproven by design.
            plain = session.tunnel(GUEST_PORT)
            assert exchange(plain, b"plain") == (b"plain", "eof")
            plain.stop()
        report = tunnel.stop()
        assert report.served == 1 and report.ended == []
    finally:
        echo.close()
        sandbox.terminate()
    for start in (session.tunnel, session.port_forward):
        with pytest.raises(zezoruzi.PreconditionError, match="this sandbox holds no session"):
            start(GUEST_PORT)


@pytest.mark.parametrize("verified,local_end", [(False, "eof"), (True, "reset")], ids=["unverified", "verified"])
@pytest.mark.parametrize("how", ["stop-timeout", "drop"])
def test_a_cut_connection_of_a_verified_tunnel_is_reset(direct, guest, identity, verified, local_end, how):
    tunnel = direct.tunnel(GUEST_PORT, verify_identity=identity if verified else None)
    conn = socket.create_connection(address(tunnel))
    conn.sendall(b"x")
    assert conn.recv(1) == b"x"
    if how == "drop":
        del tunnel
        gc.collect()
    else:
        report = tunnel.stop(0.2)
        assert [e.detail for e in report.ended] == ["the connection was cut when its loop stopped"]
    conn.settimeout(5)
    try:
        ending = "eof" if conn.recv(1) == b"" else "data"
    except OSError as e:
        ending = ended_by(e)
    conn.close()
    assert ending == local_end


def test_the_awaited_start_raises_a_bad_bind_at_the_await(direct):
    pending = direct.tunnel_async(GUEST_PORT, bind="localhost:1")
    assert type(pending).__name__ == "coroutine" or hasattr(pending, "send")

    async def main():
        await pending

    with pytest.raises(zezoruzi.InvalidArgError, match='^"localhost:1" is not a local address to listen on'):
        asyncio.run(main())


def test_ended_answers_new_objects_each_read(direct, daemon, guest):
    daemon.tunnel.script(TunnelScript(actions=[("close", 1011, "down")]))
    tunnel = direct.tunnel(GUEST_PORT)
    exchange(tunnel, b"x")
    report = tunnel.stop(5)
    first, second = report.ended, report.ended
    assert first is not second and first[0] is not second[0]
    assert [(e.peer, e.kind, e.code, e.detail) for e in first] == [(e.peer, e.kind, e.code, e.detail) for e in second]
    assert repr(first[0]) == f"ConnectionEnd(peer={first[0].peer}, kind=refused, code=Some(1011))"
    first.clear()
    assert len(report.ended) == 1


# ---- ends at the edges: a local client that leaves, a daemon that breaks, half-closes ----

def hard_close(conn):
    """Leaves with a TCP reset."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def flood_until_stalled(conn, limit=256 * MIB):
    """Sends until nothing has left for half a second: every hop towards a deaf daemon is full."""
    conn.setblocking(False)
    sent, piece, quiet_since = 0, b"z" * 65536, time.monotonic()
    while time.monotonic() - quiet_since < 0.5 and sent < limit:
        try:
            sent += conn.send(piece)
            quiet_since = time.monotonic()
        except BlockingIOError:
            time.sleep(0.01)
    conn.setblocking(True)
    return sent


def stop_within(tunnel, seconds):
    """stop() without a timeout, which must return within `seconds`; a tunnel that outlives them is
    cut so that the test ends."""
    done = []
    stopper = threading.Thread(target=lambda: done.append(tunnel.stop()), daemon=True)
    stopper.start()
    stopper.join(seconds)
    if not done:
        tunnel.stop(0)
        stopper.join(10)
        pytest.fail(f"stop() was still waiting {seconds} s after the local client left")
    return done[0]


def wait_until(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "the daemon stand-in never got that far"
        time.sleep(0.01)


def leave_during_silent_reply(conn, daemon):
    wait_until(lambda: daemon.tunnel.opened == 1)
    time.sleep(0.2)  # message 1 is out; the reply never comes


# How a local client leaves a connection that waits on the daemon: (id, verified, script, what the
# client does before leaving, how it leaves).
LEAVING = [
    ("silent-reply-close", True, TunnelScript(silent_reply=True), "nothing", "close"),
    ("silent-reply-reset", True, TunnelScript(silent_reply=True), "send", "reset"),
    ("deaf-daemon-reset", False, TunnelScript(actions=[("stop-reading", b"")]), "flood", "reset"),
    ("v-deaf-daemon-reset", True, TunnelScript(actions=[("stop-reading", b"")]), "flood", "reset"),
    # The greeting waits unread, so the client's own system resets the connection as it closes.
    ("deaf-daemon-close-unread", False, TunnelScript(actions=[("stop-reading", b"hello")]), "flood", "close"),
    ("v-deaf-daemon-close-unread", True, TunnelScript(actions=[("stop-reading", b"hello")]), "flood", "close"),
]


@pytest.mark.parametrize("verified,script,before,leave", [r[1:] for r in LEAVING], ids=[r[0] for r in LEAVING])
def test_a_connection_ends_when_its_local_client_leaves_while_it_waits(direct, daemon, guest, identity, verified,
                                                                       script, before, leave):
    daemon.tunnel.script(script)
    tunnel = direct.tunnel(GUEST_PORT, verify_identity=identity if verified else None)
    conn = socket.create_connection(address(tunnel))
    if before == "nothing":
        leave_during_silent_reply(conn, daemon)
    elif before == "send":
        conn.sendall(b"a request the daemon never sees")
        leave_during_silent_reply(conn, daemon)
    else:
        wait_until(lambda: daemon.tunnel.opened == 1)
        assert flood_until_stalled(conn) > 0
    hard_close(conn) if leave == "reset" else conn.close()
    try:
        report = stop_within(tunnel, 1.0)
    finally:
        daemon.tunnel.release_held()
    [end] = report.ended
    assert end.kind == "failed" and end.detail.startswith("the local client went away"), end.detail
    assert report.served == 1 and report.refused == 1


def raw_close(code):
    return b"\x88\x02" + code.to_bytes(2, "big")


# Each way the daemon can break an unverified tunnel's WebSocket: the raw bytes it sends (or
# "reset"), and the failure's whole detail.
RESET = r"(reading|sending) .*WebSocket.* failed: (Connection reset by peer|Broken pipe)"
BROKE = "the WebSocket peer broke the protocol: "
BROKEN = [
    ("reset", "reset", RESET),
    ("masked", ("raw", b"\x82\x81abcd" + bytes([ord("x") ^ ord("a")])), BROKE + "a frame from the server is masked"),
    ("reserved-bits", ("raw", b"\xc2\x01x"), BROKE + "a frame sets reserved bits no extension was agreed for"),
    ("length-not-shortest", ("raw", b"\x82\x7e\x00\x05hello"), BROKE + "a frame's length 5 is not in its shortest form"),
    ("length-top-bit", ("raw", b"\x82\x7f\x80" + bytes(7)), BROKE + "a frame's length has its most significant bit set"),
    ("unknown-opcode", ("raw", b"\x83\x00"), BROKE + "a frame has the unknown opcode 3"),
    ("stray-continuation", ("raw", b"\x80\x01x"), BROKE + "a continuation frame arrived outside any message"),
    ("new-message-mid-message", ("raw", b"\x02\x01x\x82\x01y"), BROKE + "a new message began before the last one ended"),
    ("fragmented-ping", ("raw", b"\x09\x00"), BROKE + "a control frame is fragmented"),
    ("long-ping", ("raw", b"\x89\x7e\x00\x7e" + bytes(126)), BROKE + "a control frame carries 126 bytes, more than 125"),
    ("close-code-999", ("raw", raw_close(999)), BROKE + "a close frame carries the code 999, which no peer may send"),
    ("close-code-1005", ("raw", raw_close(1005)), BROKE + "a close frame carries the code 1005, which no peer may send"),
    ("close-code-5000", ("raw", raw_close(5000)), BROKE + "a close frame carries the code 5000, which no peer may send"),
    ("close-one-byte", ("raw", b"\x88\x01\x03"), BROKE + "a close frame carries one byte, too short for a status code"),
    ("text-not-utf8", ("raw", b"\x81\x02\xc3\x28"), BROKE + "a text message is not UTF-8"),
    ("ended-mid-frame", ("raw", b"\x82\x7e\x01\x00" + bytes(10)), "the WebSocket connection ended in the middle of a frame"),
]


@pytest.mark.parametrize("action,detail", [r[1:] for r in BROKEN], ids=[r[0] for r in BROKEN])
def test_an_unverified_tunnel_that_breaks_fails_and_resets_the_local_client(direct, daemon, guest, action, detail):
    daemon.tunnel.script(TunnelScript(actions=[action], hold=0.2))
    tunnel = direct.tunnel(GUEST_PORT)
    got, ending = exchange(tunnel, b"ping", settle=0.5)
    report = tunnel.stop(5)
    [end] = report.ended
    assert end.kind == "failed" and end.code is None
    assert re.fullmatch(detail, end.detail) if detail is RESET else end.detail == detail, end.detail
    assert report.refused == 1 and ending == "reset"


def test_an_unverified_tunnel_relays_a_message_over_16_mib_whole(direct, daemon, guest):
    size = 17 * MIB
    daemon.tunnel.script(TunnelScript(actions=[("send", size)]))
    tunnel = direct.tunnel(GUEST_PORT)
    conn = socket.create_connection(address(tunnel))
    conn.settimeout(20)
    got = bytearray()
    while len(got) < size:
        piece = conn.recv(1 << 20)
        if not piece:
            break
        got.extend(piece)
    conn.shutdown(socket.SHUT_WR)
    rest = conn.recv(1)
    conn.close()
    report = tunnel.stop(5)
    assert len(got) == size and bytes(got) == pattern(size) and rest == b""
    assert report.ended == []


@pytest.mark.parametrize("verified", [False, True], ids=["unverified", "verified"])
def test_clients_that_half_close_get_their_whole_answer(direct, guest, identity, verified):
    tunnel = direct.tunnel(GUEST_PORT, verify_identity=identity if verified else None)
    payloads = [os.urandom(200_000) for _ in range(5)]
    results = [None] * 5

    def ask(i):
        conn = socket.create_connection(address(tunnel))
        conn.settimeout(20)
        got, ending = bytearray(), "open"
        try:
            conn.sendall(payloads[i])
            conn.shutdown(socket.SHUT_WR)  # the request is whole; the answer is still to come
            while True:
                piece = conn.recv(1 << 16)
                if not piece:
                    ending = "eof"
                    break
                got.extend(piece)
        except OSError as e:
            ending = ended_by(e)
        conn.close()
        results[i] = (bytes(got), ending)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    report = tunnel.stop(5)
    assert [(len(got), ending) for got, ending in results] == [(200_000, "eof")] * 5
    assert all(got == sent for (got, _), sent in zip(results, payloads))
    assert report.served == 5 and report.ended == []


@pytest.mark.parametrize("answer,named", [
    ({"Sec-WebSocket-Protocol": "chat"}, 'the server accepted the subprotocol "chat", which the request never offered'),
    ({"Sec-WebSocket-Extensions": "permessage-deflate"},
     'the server accepted the extension "permessage-deflate", which the request never offered'),
], ids=["subprotocol", "extension"])
def test_an_opening_answer_that_accepts_what_was_never_offered_fails(direct, daemon, guest, answer, named):
    daemon.tunnel.script(TunnelScript(answer_headers=answer))
    tunnel = direct.tunnel(GUEST_PORT)
    exchange(tunnel, b"x")
    report = tunnel.stop(5)
    [end] = report.ended
    assert end.kind == "failed" and end.detail.startswith("the tunnel handshake to port 8080 failed: " + named)
