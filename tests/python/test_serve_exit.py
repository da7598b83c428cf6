"""A program ends, forks or cancels while tunnels and port forwards serve: the loops, their
connections and the stops all run on the runtime. Each shape runs as a program of its own, many times; every run must exit 0
with nothing on stderr."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from fakes.guests import HttpGuest, TcpGuest

RUNS = 30

PRELUDE = """
import asyncio, os, random, socket, sys, threading, time
import zezoruzi
session = zezoruzi.Session.direct(os.environ["ZZ_DAEMON"], os.environ["ZZ_TOKEN"])
GUEST = int(os.environ["ZZ_GUEST_PORT"])
direct_http = zezoruzi.Session.direct("http://127.0.0.1:1", "t")
HTTP_GUEST = int(os.environ["ZZ_HTTP_GUEST_PORT"])

def where(handle):
    host, port = handle.local_address.rsplit(":", 1)
    return host, int(port)

def browse(handle):
    # A client that keeps asking over one kept-alive connection until the program ends.
    host, port = where(handle)
    conn = socket.create_connection((host, port))
    ask = f"GET /len/1000 HTTP/1.1\\r\\nHost: localhost:{port}\\r\\n\\r\\n".encode()
    while True:
        try:
            conn.sendall(ask)
            conn.recv(65536)
        except OSError:
            return

def chatter(handle):
    # A client that keeps its connection busy until the program ends.
    conn = socket.create_connection(where(handle))
    while True:
        try:
            conn.sendall(b"x" * 4096)
            conn.recv(65536)
        except OSError:
            return
"""


def run_many(body: str, env: dict, runs: int = RUNS, timeout: float = 120) -> list:
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda _: subprocess.run([sys.executable, "-c", source], capture_output=True,
                                                         text=True, timeout=timeout, env=env), range(runs)))
    for i, proc in enumerate(results):
        assert proc.returncode == 0 and proc.stderr == "", (
            f"run {i}: exit status {proc.returncode}, stderr:\n{proc.stderr[-3000:]}")
    return results


@pytest.fixture
def env(daemon):
    echo = TcpGuest()
    http = HttpGuest().start()
    daemon.tunnel.guests[8080] = echo.port
    yield dict(os.environ, ZZ_DAEMON=daemon.url, ZZ_TOKEN=daemon.agent_token, ZZ_GUEST_PORT="8080",
               ZZ_HTTP_GUEST_PORT=str(http.port))
    echo.close()
    http.stop()


SHAPES = [
    ("a tunnel and a forward serving busy connections at exit", """
        tunnel = session.tunnel(GUEST)
        forward = direct_http.port_forward(HTTP_GUEST)
        for _ in range(3):
            threading.Thread(target=chatter, args=(tunnel,), daemon=True).start()
            threading.Thread(target=browse, args=(forward,), daemon=True).start()
        time.sleep(0.2)
     """),
    ("a thread blocked in a forward's stop() at exit", """
        forward = direct_http.port_forward(HTTP_GUEST)
        threading.Thread(target=browse, args=(forward,), daemon=True).start()
        time.sleep(0.1)
        threading.Thread(target=forward.stop, daemon=True).start()
        time.sleep(0.1)
     """),
    ("a thread blocked in stop() at exit", """
        tunnel = session.tunnel(GUEST)
        threading.Thread(target=chatter, args=(tunnel,), daemon=True).start()
        time.sleep(0.1)
        threading.Thread(target=tunnel.stop, daemon=True).start()
        time.sleep(0.1)
     """),
    ("asyncio.run of the awaited start, then exit without a stop", """
        async def main():
            return await session.tunnel_async(GUEST)
        kept = asyncio.run(main())
        threading.Thread(target=chatter, args=(kept,), daemon=True).start()
        time.sleep(0.1)
     """),
    ("sys.exit inside async with", """
        async def main():
            async with await session.tunnel_async(GUEST) as t:
                reader, writer = await asyncio.open_connection(*where(t))
                writer.write(b"hi")
                assert await reader.readexactly(2) == b"hi"
                writer.close()
                sys.exit(0)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_while_tunnels_serve(env, name, body):
    run_many(body, env)


def test_cancelled_starts_and_stops_answer_right_and_leave_no_port_bound(env):
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            started = cancelled = 0
            bound = []
            for _ in range(1000):
                start = random.choice([lambda: session.tunnel_async(GUEST),
                                       lambda: direct_http.port_forward_async(HTTP_GUEST)])
                try:
                    t = await asyncio.wait_for(start(), random.choice([0, 0.0001, 0.001, 0.005]))
                except asyncio.TimeoutError:
                    cancelled += 1
                    continue
                started += 1
                assert t.running
                bound.append(t.local_address)
                try:
                    report = await asyncio.wait_for(t.stop_async(), random.choice([0, 0.0001, 0.001, 0.05]))
                    assert report.stopped == "stopped" and report.served == 0, report
                except asyncio.TimeoutError:
                    cancelled += 1
                del t
            assert started > 0 and cancelled > 0, (started, cancelled)
            return bound
        bound = asyncio.run(main())
        import gc
        gc.collect()
        # The program's own listening sockets, by port: on a busy machine a port it let go may be bound
        # again at once by another program, so binding it is no test.
        def listening_ports():
            inodes = set()
            for fd in os.listdir("/proc/self/fd"):
                try:
                    target = os.readlink(f"/proc/self/fd/{fd}")
                except OSError:
                    continue  # closed meanwhile
                if target.startswith("socket:["):
                    inodes.add(target[len("socket:["):-1])
            ports = set()
            for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
                for row in open(table).read().splitlines()[1:]:
                    fields = row.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
            return ports
        wanted = {int(address.rsplit(":", 1)[1]) for address in bound}
        deadline = time.monotonic() + 10
        while wanted & listening_ports():
            assert time.monotonic() < deadline, sorted(wanted & listening_ports())
            time.sleep(0.01)
        print("ok")
    """
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=3) as pool:
        futures = [pool.submit(subprocess.run, [sys.executable, "-c", source], capture_output=True, text=True,
                               timeout=240, env=dict(env, SEED=str(seed))) for seed in range(3)]
    for seed, future in enumerate(futures):
        proc = future.result()
        assert proc.returncode == 0 and proc.stderr == "" and proc.stdout == "ok\n", (
            f"seed {seed}: exit status {proc.returncode}, stdout {proc.stdout!r}, stderr:\n{proc.stderr[-3000:]}")


def test_a_forked_child_is_refused_a_tunnel_and_a_forward(env):
    body = """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on newer CPython
        session.tunnel(GUEST).stop()
        direct_http.port_forward(HTTP_GUEST).stop()
        pid = os.fork()
        if pid == 0:
            code = 0
            for start in (lambda: session.tunnel(GUEST), lambda: direct_http.port_forward(HTTP_GUEST)):
                try:
                    start()
                    code = 10
                except zezoruzi.PreconditionError as e:
                    if "fork" not in str(e):
                        code = 11
            sys.stdout.flush()
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """
    [proc] = run_many(body, env, runs=1, timeout=30)
    assert proc.stdout == "0\n"
