"""Tunnels and port forwards against the daemon stand-in, next to plain Python roads over the same hops.

- Throughput, MiB/s each way at once (ZZ_BENCH_MIB, default 1024, each way): an unverified and a
  verified tunnel (client -> tunnel -> daemon stand-in -> echo guest) against a plain TCP relay of
  one process with recv_into/sendall over the same number of hops (client -> relay -> relay -> echo
  guest); a forward's download against a direct download from the guest.
- Connect to first echoed byte, 1000 connections one after another (median, p99): unverified and
  verified tunnels against a Python `websockets` client opening the daemon's tunnel route itself.
- RSS per open connection, 1000 connections held open, then a second round. The stand-ins run in a
  child process, so the figure is this process's alone (the client sockets included).
- 2000 GETs on one kept-alive connection: through a forward against straight to the guest.
"""
import asyncio
import base64
import http.client
import os
import socket
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import zezoruzi  # noqa: E402
from fakes.daemon_tunnel import public_key  # noqa: E402
from fakes.guests import HttpGuest, TcpGuest  # noqa: E402

MIB = 1 << 20
TOTAL = int(os.environ.get("ZZ_BENCH_MIB", "1024")) * MIB


def address(text):
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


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
        buf = bytearray(65536)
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


def both_ways(where, total=TOTAL):
    """MiB/s moved each way at once through a connection to `where` (an echo at the far end)."""
    conn = socket.create_connection(where)
    piece = b"b" * 65536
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
    return total / MIB / elapsed


def connect_latencies(where, n=1000):
    out = []
    for _ in range(n):
        started = time.perf_counter()
        conn = socket.create_connection(where)
        conn.sendall(b"x")
        conn.recv(1)
        out.append(time.perf_counter() - started)
        conn.close()
    return out


def websockets_latencies(daemon, n=1000):
    import websockets

    url = daemon.url.replace("http", "ws", 1) + "/v1/tcp?port=8080"

    async def run():
        out = []
        for _ in range(n):
            started = time.perf_counter()
            async with websockets.connect(url, additional_headers={"Authorization": f"Bearer {daemon.agent_token}"},
                                          max_size=None) as ws:
                await ws.send(b"x")
                await ws.recv()
                out.append(time.perf_counter() - started)
        return out

    return asyncio.run(run())


def summary(samples):
    ordered = sorted(samples)
    return statistics.median(ordered) * 1e3, ordered[int(len(ordered) * 0.99) - 1] * 1e3


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def held_open(handle, n=1000):
    conns = []
    for _ in range(n):
        c = socket.create_connection(address(handle.local_address))
        c.sendall(b"x")
        c.recv(1)
        conns.append(c)
    time.sleep(0.5)
    return conns


def gets(host, port, n=2000, host_header=None):
    conn = http.client.HTTPConnection(host, port)
    started = time.perf_counter()
    for _ in range(n):
        conn.request("GET", "/len/100", headers={"Host": host_header} if host_header else {})
        conn.getresponse().read()
    elapsed = time.perf_counter() - started
    conn.close()
    return elapsed


class Stand:
    """The daemon stand-in and its echo guest in a child process; answers the daemon's URL and token."""

    CHILD = """
import os, sys, time
sys.path.insert(0, sys.argv[1])
from fakes.daemon import DaemonFake
from fakes.guests import TcpGuest
daemon = DaemonFake().start()
echo = TcpGuest()
daemon.tunnel.guests[8080] = echo.port
daemon.tunnel.vm_private = bytes.fromhex(sys.argv[2])
daemon.tunnel.host_public = bytes.fromhex(sys.argv[3])
print(daemon.url, daemon.agent_token, flush=True)
sys.stdin.read()
"""

    def __init__(self, vm_private, host_public):
        import subprocess

        tests = str(Path(__file__).resolve().parents[1] / "tests")
        self.proc = subprocess.Popen([sys.executable, "-c", self.CHILD, tests, vm_private.hex(), host_public.hex()],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url, self.agent_token = self.proc.stdout.readline().split()

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()


def main():
    host_seed, vm_seed = os.urandom(32), os.urandom(32)
    daemon = Stand(vm_seed, public_key(host_seed))
    identity = zezoruzi.TunnelIdentity(base64.b64encode(host_seed).decode(),
                                       base64.b64encode(public_key(vm_seed)).decode())
    session = zezoruzi.Session.direct(daemon.url, daemon.agent_token)
    echo = TcpGuest()
    plain = session.tunnel(8080)
    verified = session.tunnel(8080, verify_identity=identity)
    relay = Relay(("127.0.0.1", Relay(("127.0.0.1", echo.port)).port))

    missed = []

    def aim(name, met):
        if not met:
            missed.append(name)

    reference = both_ways(("127.0.0.1", relay.port))
    unverified_rate = both_ways(address(plain.local_address))
    verified_rate = both_ways(address(verified.local_address))
    print(f"throughput each way: relay {reference:8.1f} MiB/s")
    print(f"  unverified tunnel {unverified_rate:8.1f} MiB/s   ratio {unverified_rate / reference:5.2f} (aim >= 0.7)")
    print(f"  verified tunnel   {verified_rate:8.1f} MiB/s   ratio {verified_rate / reference:5.2f} (aim >= 0.5)")
    aim("unverified throughput", unverified_rate / reference >= 0.7)
    aim("verified throughput", verified_rate / reference >= 0.5)

    ws_median, ws_p99 = summary(websockets_latencies(daemon))
    un_median, un_p99 = summary(connect_latencies(address(plain.local_address)))
    v_median, v_p99 = summary(connect_latencies(address(verified.local_address)))
    print(f"connect to first echoed byte (median, p99 ms): websockets {ws_median:6.2f} {ws_p99:6.2f}")
    print(f"  unverified {un_median:6.2f} {un_p99:6.2f}   ratio {un_median / ws_median:5.2f} (aim <= 0.6)")
    print(f"  verified   {v_median:6.2f} {v_p99:6.2f}   ratio to unverified {v_median / un_median:5.2f} (aim <= 1.5)")
    aim("unverified connect", un_median / ws_median <= 0.6)
    aim("verified connect", v_median / un_median <= 1.5)

    for name, handle, buffers in (("unverified", plain, 64 * 1024 + 65535), ("verified", verified, 32 * 1024 + 65535)):
        before = rss()
        first = held_open(handle)
        after_first = rss()
        for c in first:
            c.close()
        time.sleep(1)
        second = held_open(handle)
        after_second = rss()
        for c in second:
            c.close()
        per = (after_first - before) / 1000
        growth = 100 * (after_second - after_first) / max(after_first - before, 1)
        print(f"RSS per open {name} connection {per / 1024:7.1f} KiB, ratio to its buffers {per / buffers:5.2f} "
              f"(aim <= 1.25); second round {growth:+5.1f} % (aim < +10 %)")
        aim(f"{name} RSS per connection", per / buffers <= 1.25)
        aim(f"{name} RSS of a second round", growth < 10)
    plain.stop(1)
    verified.stop(1)

    guest = HttpGuest().start()
    forward = zezoruzi.Session.direct("http://127.0.0.1:1", "t").port_forward(guest.port)
    fhost, fport = address(forward.local_address)
    direct_time = gets("127.0.0.1", guest.port)
    forward_time = gets(fhost, fport, host_header=f"localhost:{fport}")
    print(f"2000 GETs on one connection: direct {direct_time:6.2f} s, forward {forward_time:6.2f} s, "
          f"ratio {forward_time / direct_time:5.2f} (aim <= 1.5)")
    aim("kept-alive GETs", forward_time / direct_time <= 1.5)
    forward.stop(1)
    guest.stop()
    echo.close()
    daemon.stop()
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
