"""Tunnels and port forwards against the daemon stand-in, next to plain Python roads over the same hops.

Every figure is the median of ZZ_BENCH_ROUNDS rounds (default 5), ours and the reference timed in
turns within each round, printed beside its aim; the run exits 1 when a median misses one. The
guests, the daemon stand-in and the reference relay each run in a process of their own, so this
process holds only the measuring clients and the library.

- Throughput, MiB/s each way at once (ZZ_BENCH_MIB each way, default 1024): an unverified and a
  verified tunnel (client -> tunnel -> daemon stand-in -> echo guest) against a plain TCP relay of
  one process with recv_into/sendall over as many hops (client -> relay -> relay -> echo guest);
  aims >= 0.7 and >= 0.5 of the relay. The stand-in's CPU use is printed beside: a tunnel's rate
  is capped by the Python daemon relaying WebSocket frames. A forward's download of as many bytes
  from the HTTP guest (client -> forward -> guest) against the same download through one hop of
  that relay; aim >= 0.7.
- Connect to first echoed byte, ZZ_BENCH_CONNECTS connections one after another per road and round
  (default 1000, taken in 20 turns of the roads so a burst of load falls on all alike; median, p99): unverified and verified tunnels against a Python `websockets` client opening the
  daemon's tunnel route itself (aim: unverified <= 0.6 of it), and, for scale, a bare blocking
  socket sending a canned upgrade and one frame on the same route. The stand-ins' CPU time per
  connection (from /proc) is printed beside each road. Verified <= 1.5x unverified is held with the
  stand-in's own extra work per verified connection (its Python Noise responder and the handshake
  messages through aiohttp: the difference of its CPU time per connection between the two roads in
  the same round) taken out; the raw ratio is printed too.
- RSS per open connection, 1000 connections held open, closed, and opened again: each kind in a
  fresh measuring process of its own, after a warm-up connection, with gc and malloc_trim before each
  reading and the second round started only once every connection of the first has ended here.
  Aims: <= 1.25x the buffers a connection holds, second round < +10 % of the first.
- 2000 GETs on one kept-alive connection (in 20 turns with the other road's): through a forward
  against straight to the guest; <= 1.5x.
"""
import asyncio
import base64
import ctypes
import gc
import http.client
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

TESTS = str(Path(__file__).resolve().parents[1] / "tests")
sys.path.insert(0, TESTS)

MIB = 1 << 20
TOTAL = int(os.environ.get("ZZ_BENCH_MIB", "1024")) * MIB
ROUNDS = int(os.environ.get("ZZ_BENCH_ROUNDS", "5"))
CONNECTS = int(os.environ.get("ZZ_BENCH_CONNECTS", "1000"))
SLICES = 20  # the turns within one round of the connect and GET figures
HELD = 1000
GETS = 2000
PIECE = 65536
# What one open connection holds by design: its read chunk and Beast's write buffer of one frame.
BUFFERS = {"unverified": 64 * 1024 + 65535, "verified": 32 * 1024 + 65535}


def address(text):
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


# ---------------------------------------------------------------- child processes


class Echo(asyncio.Protocol):
    """The echo guest's connection: what arrives goes back, reading paused while writes are behind."""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)

    def pause_writing(self):
        self.transport.pause_reading()

    def resume_writing(self):
        self.transport.resume_reading()


def guests_main():
    """The echo guest (guest port 8080) and the HTTP guest. The echo is an event loop, not a thread
    per connection as in the test guests: on a loaded machine a new thread can wait a scheduler tick
    before it first runs, which would put milliseconds of noise into every connect road."""
    import logging

    logging.getLogger("aiohttp").setLevel(logging.ERROR)
    from fakes.guests import HttpGuest

    guest = HttpGuest().start()

    async def serve():
        server = await asyncio.get_running_loop().create_server(Echo, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], guest.port, flush=True)
        await asyncio.Event().wait()

    asyncio.run(serve())


def stand_main(echo_port, vm_private_hex, host_public_hex):
    """The daemon stand-in, its tunnel route relaying guest port 8080 to the echo guest."""
    import logging

    logging.getLogger("aiohttp").setLevel(logging.ERROR)
    from fakes.daemon import DaemonFake

    daemon = DaemonFake().start()
    daemon.tunnel.guests[8080] = int(echo_port)
    daemon.tunnel.vm_private = bytes.fromhex(vm_private_hex)
    daemon.tunnel.host_public = bytes.fromhex(host_public_hex)
    print(daemon.url, daemon.agent_token, flush=True)
    sys.stdin.read()


class Relay:
    """A plain TCP relay: one thread per direction, recv_into and sendall."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            far = socket.create_connection(self.target)
            for a, b in ((conn, far), (far, conn)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        buf = bytearray(PIECE)
        view = memoryview(buf)
        try:
            while True:
                n = src.recv_into(buf)
                if n == 0:
                    break
                dst.sendall(view[:n])
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def relay_main(echo_port, http_port):
    """Two chained hops to the echo guest, and one hop to the HTTP guest, in this one process."""
    to_echo = Relay(("127.0.0.1", Relay(("127.0.0.1", int(echo_port))).port))
    to_http = Relay(("127.0.0.1", int(http_port)))
    print(to_echo.port, to_http.port, flush=True)
    sys.stdin.read()


class Child:
    """This script in another mode, in a process of its own; answers the words of its first line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, __file__, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.words = self.proc.stdout.readline().split()

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()


class Stand:
    """The guests and the daemon stand-in, each in a process of its own."""

    def __init__(self, vm_private, host_public):
        self.guests = Child("guests")
        self.echo_port, self.http_port = map(int, self.guests.words)
        self.daemon = Child("stand", self.echo_port, vm_private.hex(), host_public.hex())
        self.url, self.token = self.daemon.words

    def cpu_seconds(self):
        return self.guests.cpu_seconds() + self.daemon.cpu_seconds()

    def stop(self):
        self.daemon.stop()
        self.guests.stop()


# ---------------------------------------------------------------- measuring


def both_ways(where, total=TOTAL):
    """MiB/s moved each way at once through a connection to `where` (an echo at the far end)."""
    conn = socket.create_connection(where)
    piece = b"b" * PIECE
    got = [0]

    def read():
        buf = bytearray(1 << 18)
        while got[0] < total:
            n = conn.recv_into(buf)
            if n == 0:
                break
            got[0] += n

    reader = threading.Thread(target=read)
    started = time.perf_counter()
    reader.start()
    sent = 0
    while sent < total:
        conn.sendall(piece)
        sent += len(piece)
    reader.join()
    elapsed = time.perf_counter() - started
    conn.close()
    assert got[0] == total, f"{got[0]} of {total} bytes came back"
    return total / MIB / elapsed


def download(where, host_header, total=TOTAL):
    """MiB/s of one GET of `total` bytes streamed by the HTTP guest."""
    conn = http.client.HTTPConnection(*where)
    buf = bytearray(1 << 18)
    started = time.perf_counter()
    conn.request("GET", f"/stream/{total // PIECE}", headers={"Host": host_header})
    response = conn.getresponse()
    got = 0
    while True:
        n = response.readinto(buf)
        if n == 0:
            break
        got += n
    elapsed = time.perf_counter() - started
    conn.close()
    assert got == total, f"{got} of {total} bytes arrived"
    return total / MIB / elapsed


def connect_latencies(where, n=CONNECTS):
    out = []
    for _ in range(n):
        started = time.perf_counter()
        conn = socket.create_connection(where)
        conn.sendall(b"x")
        conn.recv(1)
        out.append(time.perf_counter() - started)
        conn.close()
    return out


def websockets_latencies(url, token, n=CONNECTS):
    import websockets

    async def run():
        out = []
        for _ in range(n):
            started = time.perf_counter()
            async with websockets.connect(url, additional_headers={"Authorization": f"Bearer {token}"},
                                          max_size=None) as ws:
                await ws.send(b"x")
                await ws.recv()
                out.append(time.perf_counter() - started)
        return out

    return asyncio.run(run())


def bare_websocket_latencies(url, token, n=CONNECTS):
    """The least a client can do on the same route: a canned upgrade and one masked frame, blocking."""
    host, port = address(url.split("/")[2])
    head = (f"GET /v1/tcp?port=8080 HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Authorization: Bearer {token}\r\n\r\n").encode()
    frame = bytes([0x82, 0x81, 1, 2, 3, 4, ord("x") ^ 1])
    out = []
    for _ in range(n):
        started = time.perf_counter()
        conn = socket.create_connection((host, port))
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(head)
        got = b""
        while b"\r\n\r\n" not in got:
            got += conn.recv(4096)
        conn.sendall(frame)
        rest = got.split(b"\r\n\r\n", 1)[1]
        while len(rest) < 3:
            rest += conn.recv(4096)
        out.append(time.perf_counter() - started)
        conn.close()
    return out


def gets(conn, host_header, n):
    started = time.perf_counter()
    for _ in range(n):
        conn.request("GET", "/len/100", headers={"Host": host_header})
        conn.getresponse().read()
    return time.perf_counter() - started


def summary(samples):
    ordered = sorted(samples)
    return statistics.median(ordered), ordered[max(int(len(ordered) * 0.99) - 1, 0)]


class Aims:
    def __init__(self):
        self.missed = []

    def check(self, name, met):
        if not met:
            self.missed.append(name)
        return "met" if met else "MISSED"


def rounds(roads):
    """Runs each (name, call) once per round, in turns, ROUNDS times; answers name -> list of results."""
    out = {name: [] for name, _ in roads}
    for _ in range(ROUNDS):
        for name, call in roads:
            out[name].append(call())
    return out


def sliced(roads, total, slices=SLICES):
    """One round of many small calls: each (name, call(n)) does `total` in `slices` turns, the roads
    alternating slice by slice, so that a burst of load on the machine falls on all of them alike.
    Answers name -> the samples of all its calls."""
    out = {name: [] for name, _ in roads}
    for _ in range(slices):
        for name, call in roads:
            out[name].extend(call(total // slices))
    return out


def med(values):
    return statistics.median(values)


def throughput(aims, stand, relay, plain, verified, forward):
    echo_relay, http_relay = (("127.0.0.1", int(p)) for p in relay.words)
    fhost, fport = address(forward.local_address)
    busy = {"unverified": [], "verified": []}

    def tunnel(name, handle):
        def call():
            cpu, started = stand.cpu_seconds(), time.perf_counter()
            rate = both_ways(address(handle.local_address))
            busy[name].append((stand.cpu_seconds() - cpu) / (time.perf_counter() - started))
            return rate
        return call

    got = rounds([
        ("relay", lambda: both_ways(echo_relay)),
        ("unverified", tunnel("unverified", plain)),
        ("verified", tunnel("verified", verified)),
        ("relay download", lambda: download(http_relay, "localhost")),
        ("forward download", lambda: download((fhost, fport), f"localhost:{fport}")),
    ])
    ratio = {name: med([ours / ref for ours, ref in zip(got[name], got[reference])])
             for name, reference in (("unverified", "relay"), ("verified", "relay"),
                                     ("forward download", "relay download"))}
    print(f"throughput, {TOTAL // MIB} MiB, median of {ROUNDS} rounds (MiB/s; each way at once for the tunnels)")
    print(f"  relay, two hops         {med(got['relay']):8.1f}")
    for name, aim in (("unverified", 0.7), ("verified", 0.5)):
        print(f"  {name + ' tunnel':23} {med(got[name]):8.1f}   ratio {ratio[name]:5.2f}  aim >= {aim}  "
              f"{aims.check(f'{name} throughput', ratio[name] >= aim)}   (stand-in CPU busy {med(busy[name]):4.2f})")
    print(f"  relay download, one hop {med(got['relay download']):8.1f}")
    r = ratio["forward download"]
    print(f"  forward download        {med(got['forward download']):8.1f}   ratio {r:5.2f}  aim >= 0.7  "
          f"{aims.check('forward throughput', r >= 0.7)}")


def connect_times(aims, stand, plain, verified):
    url = stand.url.replace("http", "ws", 1) + "/v1/tcp?port=8080"

    def cpu_counted(run, spent):
        def call(n):
            cpu = stand.cpu_seconds()
            samples = run(n)
            spent[0] += stand.cpu_seconds() - cpu
            return samples
        return call

    def one_round():
        spent = {name: [0.0] for name in ("websockets", "unverified", "verified", "bare socket")}
        samples = sliced([
            ("websockets", cpu_counted(lambda n: websockets_latencies(url, stand.token, n), spent["websockets"])),
            ("unverified", cpu_counted(lambda n: connect_latencies(address(plain.local_address), n), spent["unverified"])),
            ("verified", cpu_counted(lambda n: connect_latencies(address(verified.local_address), n), spent["verified"])),
            ("bare socket", cpu_counted(lambda n: bare_websocket_latencies(url, stand.token, n), spent["bare socket"])),
        ], CONNECTS)
        out = {}
        for name, got in samples.items():
            median, p99 = summary(got)
            out[name] = (median * 1e3, p99 * 1e3, spent[name][0] / len(got) * 1e3)
        return out

    per_round = [one_round() for _ in range(ROUNDS)]
    got = {name: [r[name] for r in per_round] for name in per_round[0]}
    fig = {name: [med([r[i] for r in results]) for i in range(3)] for name, results in got.items()}
    print(f"connect to first echoed byte, {CONNECTS} connections, median of {ROUNDS} rounds "
          f"(ms: median, p99, stand-ins' CPU per connection)")
    for name, (median, p99, cpu) in fig.items():
        print(f"  {name:11} {median:6.3f} {p99:6.3f} {cpu:6.3f}")

    un_ratio = med([u[0] / w[0] for u, w in zip(got["unverified"], got["websockets"])])
    floor_ratio = med([u[0] / f[0] for u, f in zip(got["unverified"], got["bare socket"])])
    print(f"  unverified / websockets {un_ratio:5.2f}  aim <= 0.6  {aims.check('unverified connect', un_ratio <= 0.6)}"
          f"   (/ bare socket {floor_ratio:5.2f})")
    # The stand-in's own extra work for a verified connection (its Python Noise responder and the
    # three handshake messages through aiohttp), measured per round, is taken out.
    v_ratio = med([(v[0] - (v[2] - u[2])) / u[0] for v, u in zip(got["verified"], got["unverified"])])
    raw_v = med([v[0] / u[0] for v, u in zip(got["verified"], got["unverified"])])
    print(f"  verified / unverified, the stand-in's extra taken out {v_ratio:5.2f}  aim <= 1.5  "
          f"{aims.check('verified connect', v_ratio <= 1.5)}   (raw {raw_v:5.2f})")


def keep_alive(aims, stand):
    import zezoruzi

    http_port = stand.http_port
    forward = zezoruzi.Session.direct("http://127.0.0.1:1", "t").port_forward(http_port)
    fhost, fport = address(forward.local_address)
    got = {"direct": [], "forward": []}
    for _ in range(ROUNDS):
        # One kept-alive connection per road and round, its GETs timed in turns with the other's.
        direct = http.client.HTTPConnection("127.0.0.1", http_port)
        forwarded = http.client.HTTPConnection(fhost, fport)
        roads = [("direct", lambda n: [gets(direct, f"127.0.0.1:{http_port}", n)]),
                 ("forward", lambda n: [gets(forwarded, f"localhost:{fport}", n)])]
        for name, times in sliced(roads, GETS).items():
            got[name].append(sum(times))
        direct.close()
        forwarded.close()
    ratio = med([f / d for f, d in zip(got["forward"], got["direct"])])
    print(f"{GETS} GETs on one kept-alive connection, median of {ROUNDS} rounds: direct "
          f"{med(got['direct']):6.3f} s, forward {med(got['forward']):6.3f} s, ratio {ratio:5.2f}  aim <= 1.5  "
          f"{aims.check('kept-alive GETs', ratio <= 1.5)}")
    forward.stop(1)


# ---------------------------------------------------------------- memory, in a fresh process per kind


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def quiet_rss(fds):
    """RSS once every connection of the last round has ended here, freed memory handed back."""
    deadline = time.monotonic() + 60
    while open_fds() > fds and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss()


def held_open(where, n=HELD):
    conns = []
    for _ in range(n):
        c = socket.create_connection(where)
        c.sendall(b"x")
        c.recv(1)
        conns.append(c)
    time.sleep(0.5)
    return conns


def rss_main(kind, url, token, host_seed_b64, vm_public_b64):
    import zezoruzi

    session = zezoruzi.Session.direct(url, token)
    if kind == "verified":
        handle = session.tunnel(8080, verify_identity=zezoruzi.TunnelIdentity(host_seed_b64, vm_public_b64))
    else:
        handle = session.tunnel(8080)
    where = address(handle.local_address)
    fds = open_fds()
    for c in held_open(where, 1):
        c.close()
    before = quiet_rss(fds)
    first = held_open(where)
    after_first = rss()
    for c in first:
        c.close()
    settled = quiet_rss(fds)
    second = held_open(where)
    after_second = rss()
    for c in second:
        c.close()
    handle.stop(1)
    print(before, after_first, settled, after_second, flush=True)


def memory(aims, stand, host_seed, vm_public):
    print(f"RSS, {HELD} connections held open, twice, each kind in a fresh process")
    for kind, buffers in BUFFERS.items():
        child = Child("rss", kind, stand.url, stand.token, base64.b64encode(host_seed).decode(),
                      base64.b64encode(vm_public).decode())
        child.proc.wait()
        before, after_first, settled, after_second = map(int, child.words)
        per = (after_first - before) / HELD
        growth = 100 * (after_second - after_first) / max(after_first - before, 1)
        print(f"  {kind:10} per connection {per / 1024:7.1f} KiB, {per / buffers:5.2f}x its buffers  aim <= 1.25  "
              f"{aims.check(f'{kind} RSS per connection', per / buffers <= 1.25)}")
        print(f"  {'':10} second round {growth:+6.1f} % (after closing: {(settled - before) / 1024:+.0f} KiB "
              f"over the start)  aim < +10 %  {aims.check(f'{kind} RSS of a second round', growth < 10)}")


def main():
    import zezoruzi
    from fakes.daemon_tunnel import public_key

    host_seed, vm_seed = os.urandom(32), os.urandom(32)
    stand = Stand(vm_seed, public_key(host_seed))
    relay = Child("relay", stand.echo_port, stand.http_port)
    aims = Aims()
    try:
        identity = zezoruzi.TunnelIdentity(base64.b64encode(host_seed).decode(),
                                           base64.b64encode(public_key(vm_seed)).decode())
        session = zezoruzi.Session.direct(stand.url, stand.token)
        plain = session.tunnel(8080)
        verified = session.tunnel(8080, verify_identity=identity)
        forward = zezoruzi.Session.direct("http://127.0.0.1:1", "t").port_forward(stand.http_port)
        throughput(aims, stand, relay, plain, verified, forward)
        connect_times(aims, stand, plain, verified)
        for handle in (plain, verified, forward):
            handle.stop(1)
        memory(aims, stand, host_seed, public_key(vm_seed))
        keep_alive(aims, stand)
    finally:
        relay.stop()
        stand.stop()
    if aims.missed:
        print("missed: " + ", ".join(aims.missed))
        sys.exit(1)


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else "main"
    if mode == "stand":
        stand_main(*sys.argv[2:])
    elif mode == "guests":
        guests_main()
    elif mode == "relay":
        relay_main(*sys.argv[2:])
    elif mode == "rss":
        rss_main(*sys.argv[2:])
    else:
        main()
