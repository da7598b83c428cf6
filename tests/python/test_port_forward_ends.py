"""Session.port_forward against scripted guests, strict and hostile: interim answers before the
final one, two local clients sharing one pooled guest connection, upgraded pipes that end on a
reset from either side, local clients that leave while the forward waits for the guest, answers
the forward must not pass on, and a stop that cuts connections in every state."""

import os
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import zezoruzi
from fakes.guests import ScriptedHttpGuest, reset
from test_process_exit import UNDER_ADDRESS_SANITIZER

CUT = "the connection was cut when its loop stopped"
WENT_AWAY = "the local client went away while the forward waited for the guest: "


def answer(conn, status="200 OK", body=b"", interim=b""):
    conn.sendall(interim + f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    return True


def forward_to(guest):
    return zezoruzi.Session.direct("http://127.0.0.1:1", "tok").port_forward(guest.port)


def port_of(handle):
    return int(handle.local_address.rsplit(":", 1)[1])


def connect(handle):
    conn = socket.create_connection(("127.0.0.1", port_of(handle)))
    conn.settimeout(5)
    return conn


def request(handle, target="/", method="GET", extra=""):
    return (f"{method} {target} HTTP/1.1\r\nHost: localhost:{port_of(handle)}\r\n{extra}\r\n").encode()


class Reader:
    """Reads a connection's answers line by line or by length, without a file object over it (one
    would keep the socket open after its close)."""

    def __init__(self, conn):
        self.conn, self.pending = conn, b""

    def _fill(self):
        piece = self.conn.recv(65536)
        self.pending += piece
        return bool(piece)

    def readline(self):
        while b"\n" not in self.pending and self._fill():
            pass
        line, sep, self.pending = self.pending.partition(b"\n")
        return line + sep

    def read(self, n):
        while len(self.pending) < n and self._fill():
            pass
        out, self.pending = self.pending[:n], self.pending[n:]
        return out


def read_head(reader):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = reader.readline()
        if not line:
            return None
        head += line
    return head


def read_answer(reader):
    """The next answer on a kept connection: its interim heads, its status and its body (framed by
    Content-Length)."""
    interim = []
    while True:
        head = read_head(reader)
        if head is None:
            return interim, None, b""
        status = int(head.split(b" ", 2)[1])
        if not 100 <= status < 200 or status == 101:
            break
        interim.append(status)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return interim, status, reader.read(length)


def ends_of(report):
    return [(e.kind, e.code, e.detail) for e in report.ended]


def timed_stop(handle, timeout=None, within=5.0):
    """Stops the forward (with `timeout`, or none) and answers the report and how long the stop
    took. A stop without a timeout still running after `within` seconds is cut, so that the test
    fails instead of waiting for ever."""
    started = time.monotonic()
    done = []
    stopper = threading.Thread(target=lambda: done.append(handle.stop(timeout) if timeout is not None
                                                          else handle.stop()))
    stopper.start()
    stopper.join(within)
    took = time.monotonic() - started
    if not done:
        handle.stop(0)
        stopper.join(5)
    return done[0], took


def recv_until(conn, suffix):
    """Reads until what came ends with `suffix` (true), or the connection ends (false)."""
    got = b""
    while not got.endswith(suffix):
        piece = conn.recv(4096)
        if not piece:
            return False
        got += piece
    return True


def guest_let_go_within(guest, since, seconds):
    """Whether the forward ended the guest's connection within `seconds` of `since`."""
    deadline = since + seconds + 1  # the guest's own thread may note the end a little later
    while not guest.ended_at and time.monotonic() < deadline:
        time.sleep(0.01)
    return bool(guest.ended_at) and guest.ended_at[0] - since < seconds


FINAL = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"


@pytest.mark.parametrize("sent,expect,answered", [
    (b"HTTP/1.1 100 Continue\r\n\r\n", False, True),
    (b"HTTP/1.1 100 Continue\r\n\r\n", True, True),  # a curl-like client with a body over 1 KiB
    (b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", False, True),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n", True, True),
    (b"HTTP/1.1 103 Early Hints\r\n\r\n" * 1000, False, False),
], ids=["100", "100 to an expecting client", "103", "100, 102 and 103", "a flood of 103"])
def test_interim_answers_never_stand_for_the_final_one(sent, expect, answered):
    guest = ScriptedHttpGuest(lambda req, conn: conn.sendall(sent + FINAL) or True)
    forward = forward_to(guest)
    conn = connect(forward)
    body = b"b" * 2048
    extra = f"Content-Length: {len(body)}\r\n" + ("Expect: 100-continue\r\n" if expect else "")
    conn.sendall(request(forward, "/upload", "POST", extra))
    reader = Reader(conn)
    if expect:  # the forward answers the expectation itself, once, before it reads the body
        assert read_head(reader) == b"HTTP/1.1 100 Continue\r\n\r\n"
    conn.sendall(body)
    interim, status, got = read_answer(reader)
    assert interim == []  # the guest's interim answers are not passed on
    if answered:
        assert (status, got) == (200, b"final")
        assert guest.requests[0].body == body
    else:
        assert status is None
    conn.close()
    report = forward.stop(5)
    if answered:
        assert ends_of(report) == []
    else:
        assert ends_of(report) == [("failed", None, "the local HTTP connection failed: error from user's Service")]
    guest.close()


def test_two_clients_interleaved_over_one_pooled_connection_each_get_their_own_answers():
    # Every answer comes after interim ones; a guest connection pooled after an interim answer would
    # hand the next client the answer meant for the one before.
    guest = ScriptedHttpGuest(lambda req, conn: answer(conn, body=req.target.encode(),
                                                       interim=b"HTTP/1.1 100 Continue\r\n\r\n"
                                                               b"HTTP/1.1 103 Early Hints\r\n\r\n"))
    forward = forward_to(guest)
    clients = {name: connect(forward) for name in "ab"}
    readers = {name: Reader(conn) for name, conn in clients.items()}
    wrong = []
    for i in range(500):
        for name in "ab":
            target = f"/{name}/{i}"
            clients[name].sendall(request(forward, target))
            _, status, got = read_answer(readers[name])
            if (status, got) != (200, target.encode()):
                wrong.append((target, status, got))
    assert wrong == []
    assert guest.connections == 1
    for conn in clients.values():
        conn.close()
    assert ends_of(forward.stop(5)) == []
    guest.close()


def upgrade_request(handle, target="/ws"):
    return request(handle, target, extra="Connection: Upgrade\r\nUpgrade: websocket\r\n")


SWITCHED = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"


@pytest.mark.parametrize("side", ["local", "guest"])
def test_an_upgraded_pipe_ends_at_once_on_a_reset_from_either_side(side):
    guest_may_reset = threading.Event()

    def script(req, conn):
        conn.sendall(SWITCHED)
        if side == "guest":
            guest_may_reset.wait(5)
            reset(conn)
        return False  # silent from here on

    guest = ScriptedHttpGuest(script)
    forward = forward_to(guest)
    conn = connect(forward)
    conn.sendall(upgrade_request(forward))
    assert conn.recv(4096).startswith(b"HTTP/1.1 101 ")
    left = time.monotonic()
    if side == "local":
        reset(conn)
    else:
        guest_may_reset.set()
        with pytest.raises(ConnectionResetError):  # the local client sees the cut, not an end
            while conn.recv(4096):
                pass
        assert time.monotonic() - left < 1
        conn.close()
    report, took = timed_stop(forward)
    assert time.monotonic() - left < 1.5 and took < 1
    if side == "local":
        assert guest_let_go_within(guest, left, 1)  # the guest is told too
    assert report.upgrades == 1
    [(kind, code, detail)] = ends_of(report)
    assert kind == "failed" and detail.startswith("the upgraded connection ended abnormally: ")
    guest.close()


def stall_mid_body(req, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234")
    return False


@pytest.mark.parametrize("guest_does", ["never answers", "stalls mid-body"])
@pytest.mark.parametrize("leaves", ["closes", "resets"])
def test_a_local_client_that_leaves_while_the_guest_is_awaited_ends_its_connection(guest_does, leaves):
    guest = ScriptedHttpGuest(stall_mid_body if guest_does == "stalls mid-body" else (lambda req, conn: False))
    forward = forward_to(guest)
    conn = connect(forward)
    conn.sendall(request(forward, "/slow"))
    deadline = time.monotonic() + 5
    while not guest.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    if guest_does == "stalls mid-body":
        assert recv_until(conn, b"01234")
    # A next request sent ahead waits unread: a client with bytes in flight has not gone.
    conn.sendall(request(forward, "/next"))
    time.sleep(0.3)
    assert guest.ended_at == [] and forward.running
    left = time.monotonic()
    if leaves == "resets":
        reset(conn)
    else:
        conn.close()
    report, took = timed_stop(forward)  # no timeout: it returns once the client has gone
    assert time.monotonic() - left < 1
    how = "it reset the connection" if leaves == "resets" else "it closed the connection"
    assert ends_of(report) == [("failed", None, WENT_AWAY + how)]
    assert guest_let_go_within(guest, left, 1)
    guest.close()


def switch_without_upgrade(req, conn):
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n")
    return False


@pytest.mark.parametrize("script,asks,text", [
    (switch_without_upgrade, True,
     "the guest answered 101 Switching Protocols without an Upgrade header naming what it switched to"),
    (lambda req, conn: conn.sendall(SWITCHED) and False, False,
     "the guest answered 101 Switching Protocols to a request that asked for no upgrade"),
], ids=["101 without Upgrade", "101 to a request that asked for none"])
def test_a_switch_nobody_agreed_on_is_answered_502(script, asks, text):
    guest = ScriptedHttpGuest(script)
    forward = forward_to(guest)
    conn = connect(forward)
    conn.sendall(upgrade_request(forward) if asks else request(forward, "/plain"))
    reader = Reader(conn)
    _, status, got = read_answer(reader)
    assert (status, got.decode()) == (502, text)
    conn.close()
    report = forward.stop(5)
    assert report.upgrades == 0 and report.refused == 1
    assert ends_of(report) == [("refused", 502, text)]
    guest.close()


def test_a_transfer_coding_other_than_chunked_is_answered_501():
    guest = ScriptedHttpGuest(lambda req, conn: answer(conn, body=b"reached"))
    forward = forward_to(guest)
    conn = connect(forward)
    conn.sendall(request(forward, "/up", "POST", "Transfer-Encoding: gzip, chunked\r\n") + b"3\r\nabc\r\n0\r\n\r\n")
    _, status, got = read_answer(Reader(conn))
    assert (status, got) == (501, b"the local request uses a transfer coding other than chunked, "
                                  b"which the forward cannot pass on")
    conn.close()
    forward.stop(5)
    assert guest.requests == []
    guest.close()


@pytest.mark.parametrize("method,target", [("CONNECT", "example.com:443"), ("OPTIONS", "*"),
                                           ("GET", "http://other/p?q=1")])
def test_a_target_without_a_path_goes_to_the_root(method, target):
    guest = ScriptedHttpGuest(lambda req, conn: answer(conn, body=f"{req.method} {req.target}".encode()))
    forward = forward_to(guest)
    conn = connect(forward)
    conn.sendall(request(forward, target, method, "Content-Length: 0\r\n"))
    _, status, got = read_answer(Reader(conn))
    expected = "/p?q=1" if target.startswith("http:") else "/"
    assert (status, got) == (200, f"{method} {expected}".encode())
    conn.close()
    forward.stop(5)
    guest.close()


PEAK_PROGRAM = """
import os, socket, sys
sys.path.insert(0, sys.argv[1])
import zezoruzi
from fakes.guests import ScriptedHttpGuest

def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

guest = ScriptedHttpGuest(lambda req, conn: True)
forward = zezoruzi.Session.direct("http://127.0.0.1:1", "tok").port_forward(guest.port)
port = int(forward.local_address.rsplit(":", 1)[1])
piece = b"%x\\r\\n%s\\r\\n" % (1 << 20, b"c" * (1 << 20))
sent = (f"POST /up HTTP/1.1\\r\\nHost: localhost:{port}\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n".encode()
        + piece * 16 + b"1\\r\\nc\\r\\n0\\r\\n\\r\\n")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
before = status_kib("VmRSS")
conn = socket.create_connection(("127.0.0.1", port))
conn.settimeout(30)
try:
    conn.sendall(sent)
    status = conn.recv(4096).split(b" ", 2)[1].decode()
except OSError as e:
    status = type(e).__name__
print(status, (status_kib("VmHWM") - before) * 1024, len(guest.requests))
"""


def test_a_chunked_body_over_the_cap_is_refused_holding_about_the_cap():
    fakes = str(Path(__file__).resolve().parents[1])
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PEAK_PROGRAM), fakes], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    status, grown, reached = proc.stdout.split()
    assert (status, reached) == ("413", "0")
    if not UNDER_ADDRESS_SANITIZER:  # its quarantine keeps what was freed: no peak to read there
        assert int(grown) < 22 * (1 << 20), grown  # 16 MiB held, not a string doubled past it


def test_a_stop_that_cuts_lists_every_state_as_cut_and_counts_the_upgrade():
    def script(req, conn):
        if req.target == "/ws":
            conn.sendall(SWITCHED)
        elif req.target == "/stream":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234")
        return False  # then silent

    guest = ScriptedHttpGuest(script)
    for _ in range(5):
        forward = forward_to(guest)
        before = len(guest.requests)
        opening = connect(forward)  # no request yet
        waiting = connect(forward)
        waiting.sendall(request(forward, "/head"))
        streaming = connect(forward)
        streaming.sendall(request(forward, "/stream"))
        upgraded = connect(forward)
        upgraded.sendall(upgrade_request(forward))
        assert upgraded.recv(4096).startswith(b"HTTP/1.1 101 ")
        assert recv_until(streaming, b"01234")
        deadline = time.monotonic() + 5
        while len(guest.requests) < before + 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        report, took = timed_stop(forward, 0.3)
        assert took < 3
        assert report.served == 4 and report.upgrades == 1 and report.refused == 0
        assert [(kind, detail) for kind, _, detail in ends_of(report)] == [("failed", CUT)] * 4
        for conn in (opening, waiting, streaming, upgraded):
            conn.close()
    guest.close()


def test_a_tunnel_cut_while_it_opens_is_listed_as_cut():
    # The loop that cuts is the one tunnels share: a connection whose upgrade the far end never
    # answers is cut as such, not failed with the cancellation's own words.
    silent = ScriptedHttpGuest(lambda req, conn: False)
    tunnel = zezoruzi.Session.direct(f"http://127.0.0.1:{silent.port}", "tok").tunnel(8080)
    conn = socket.create_connection(("127.0.0.1", port_of(tunnel)))
    deadline = time.monotonic() + 5
    while not silent.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    report, took = timed_stop(tunnel, 0.3)
    assert took < 3
    assert [(e.kind, e.detail) for e in report.ended] == [("failed", CUT)] and report.refused == 1
    conn.close()
    silent.close()
