"""ControlPlane.get against a canned server written in C, beside the limit and the Python roads.

One process, one run, plain HTTP and TLS (a trustme CA), with 1, 32 and 256 calls in flight:
- the limit: `wrk` (a load generator in C) sending the same signed GetZizorir request;
- `ControlPlane.get` (blocking; a thread per call in flight) and `ControlPlane.get_async`;
- botocore's road: SigV4Auth per call and a pooled urllib3 connection (a thread per call in flight);
- aiohttp with botocore's signer per call, and aiohttp sending one pre-signed request.
Every answer is read as JSON (ours as records). The server (bench/canned_server.c, built here with
the system compiler) runs in a process of its own and answers a canned body without checking
anything, so the clients' own cost dominates; it counts the connections it accepted, which gives the
connections a road opened. The roads run in turn, round after round (BENCH_ROUNDS, at least 5), each
round doing the same calls on every road; the medians count. Prints microseconds per call (wall and
CPU of this process), the ratios each beside its aim, and exits 1 when a median misses one. Skips the
limit with a message when `wrk` is not installed, and skips entirely without a C compiler.
"""
import asyncio
import concurrent.futures
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import statistics

N = int(os.environ.get("BENCH_N", "2000"))
ROUNDS = max(5, int(os.environ.get("BENCH_ROUNDS", "5")))
LEVELS = [int(c) for c in os.environ.get("BENCH_CONCURRENCY", "1,32,256").split(",")]
SERVER_THREADS = int(os.environ.get("BENCH_SERVER_THREADS", "2"))
WRK_SECONDS = int(os.environ.get("BENCH_WRK_SECONDS", "1"))
# Every road calls for this long before its measured calls: after the other roads ran, the kernel
# takes some tens of milliseconds to spread a road's threads over the cores again, which a short
# measured run would count against whichever road comes next.
WARM_SECONDS = float(os.environ.get("BENCH_WARM_SECONDS", "0.3"))
BURST = 1000
REGION = "us-east-1"
VM_ID = "vm-0123456789abcdef"
PATH = f"/2025-09-09/vuzevoro/{VM_ID}"
KEY_ID, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"

BODY = json.dumps({
    "zizorirId": VM_ID, "state": "RUNNING", "endpoint": "vm-0123456789abcdef.example.invalid",
    "imageArn": "arn:aws:lambda:us-east-1:123456789012:zizorir-image/web", "imageVersion": "1",
    "idlePolicy": {"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 600, "autoResumeEnabled": False},
    "maximumDurationInSeconds": 3600, "startedAt": 1700000000.25,
}).encode()
RESPONSE = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
            + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)


class Server:
    """The C canned server in a child process."""

    def __init__(self, binary, workdir, tls_files=None):
        port_file = os.path.join(workdir, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        args = [binary, port_file, os.path.join(workdir, "response"), str(SERVER_THREADS)]
        if tls_files:
            args += list(tls_files)
        self.process = subprocess.Popen(args)
        for _ in range(500):
            if os.path.exists(port_file) and open(port_file).read().endswith("\n"):
                break
            time.sleep(0.01)
        self.port = int(open(port_file).read())
        self.scheme = "https" if tls_files else "http"
        self.url = f"{self.scheme}://127.0.0.1:{self.port}"
        self.questions = 0

    def accepted(self, ssl_context=None):
        """Connections accepted so far, those that asked this question not counted."""
        self.questions += 1
        raw = socket.create_connection(("127.0.0.1", self.port))
        sock = ssl_context.wrap_socket(raw, server_hostname="127.0.0.1") if ssl_context else raw
        with sock:
            sock.sendall(b"GET /__stats HTTP/1.1\r\nhost: x\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data or not data.split(b"\r\n\r\n", 1)[1]:
                data += sock.recv(4096)
        return int(data.split(b"\r\n\r\n", 1)[1]) - self.questions

    def stop(self):
        self.process.terminate()
        self.process.wait()


def build_server(workdir):
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if not cc:
        return None
    binary = os.path.join(workdir, "canned_server")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "canned_server.c")
    subprocess.run([cc, "-O2", "-o", binary, source, "-lssl", "-lcrypto", "-lpthread"], check=True)
    with open(os.path.join(workdir, "response"), "wb") as f:
        f.write(RESPONSE)
    return binary


def signed_headers(url):
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    request = AWSRequest(method="GET", url=url, data=b"", headers={"content-type": "application/json"})
    SigV4Auth(Credentials(KEY_ID, SECRET), "lambda", REGION).add_auth(request)
    return dict(request.prepare().headers)


def measure(run, calls):
    """(wall us/call, CPU us/call of this process) for run(), which makes `calls` calls."""
    cpu, wall = time.process_time(), time.perf_counter()
    run()
    return ((time.perf_counter() - wall) / calls * 1e6, (time.process_time() - cpu) / calls * 1e6)


def threaded(call, concurrency, n):
    """n calls of call() from `concurrency` threads; a warm-up first, then the measured run."""
    warm_until = time.perf_counter() + WARM_SECONDS
    if concurrency == 1:
        while time.perf_counter() < warm_until:
            for _ in range(50):
                call()
        return measure(lambda: [call() for _ in range(n)], n)
    with concurrent.futures.ThreadPoolExecutor(max_workers=concurrency) as threads:
        while time.perf_counter() < warm_until:
            list(threads.map(lambda _: call(), range(concurrency * 2)))
        return measure(lambda: list(threads.map(lambda _: call(), range(n))), n)


async def gathered(call, concurrency, n):
    """n awaited calls, `concurrency` in flight: as many workers as calls in flight, each awaiting its
    share in turn (wrk's own shape: a connection never waits for a slot), after a warm-up."""
    async def worker(calls):
        for _ in range(calls):
            await call()

    async def run(total):
        share, extra = divmod(total, concurrency)
        await asyncio.gather(*[worker(share + (i < extra)) for i in range(concurrency)])

    warm_until = time.perf_counter() + WARM_SECONDS
    while time.perf_counter() < warm_until:
        await run(max(50, concurrency * 2))
    cpu, wall = time.process_time(), time.perf_counter()
    await run(n)
    return ((time.perf_counter() - wall) / n * 1e6, (time.process_time() - cpu) / n * 1e6)


def wrk_limit(server, concurrency, headers, workdir):
    """us/call and wrk's CPU us/call at `concurrency` connections, or None without wrk."""
    wrk = shutil.which("wrk")
    if not wrk:
        return None
    args = [wrk, "-t", str(min(concurrency, 2)), "-c", str(concurrency), "-d", f"{WRK_SECONDS}s"]
    for name, value in headers.items():
        args += ["-H", f"{name}: {value}"]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(args + [server.url + PATH], capture_output=True, text=True, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    total = re.search(r"(\d+) requests in", out)
    calls = int(total.group(1)) if total else rate * WRK_SECONDS
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / max(calls, 1) * 1e6
    return 1e6 / rate, cpu


def run_transport(z, server, ssl_context, workdir):
    import aiohttp
    import urllib3

    url = server.url + PATH
    env = {"AWS_ENDPOINT_URL_LAMBDA": server.url}
    if ssl_context:
        env["AWS_CA_BUNDLE"] = os.path.join(workdir, "ca.pem")
    os.environ.update(env)
    # Each road has a client of its own, as aiohttp's has its session: a connection is kept on the
    # thread that made it, and threads that block would otherwise leave the awaited road theirs.
    plane, async_plane = z.ControlPlane(z.Region.us_east_1()), z.ControlPlane(z.Region.us_east_1())
    headers = signed_headers(url)
    rows = {}

    def check(answer):
        assert answer["state"] == "RUNNING"

    for c in LEVELS:
        n = N if c > 1 else N // 2
        pool_args = {"maxsize": c, "block": True}
        if ssl_context:
            pool = urllib3.HTTPSConnectionPool("127.0.0.1", server.port, ssl_context=ssl_context, **pool_args)
        else:
            pool = urllib3.HTTPConnectionPool("127.0.0.1", server.port, **pool_args)

        def boto_get():
            signed = signed_headers(url)
            response = pool.urlopen("GET", PATH, headers=signed, retries=False, preload_content=True)
            check(json.loads(response.data))

        async def aiohttp_road(sign_each):
            connector = aiohttp.TCPConnector(limit=c, ssl=ssl_context if ssl_context else False)
            async with aiohttp.ClientSession(connector=connector) as session:
                async def call():
                    async with session.get(url, headers=signed_headers(url) if sign_each else headers) as r:
                        check(json.loads(await r.read()))
                return await gathered(call, c, n)

        roads = {
            "limit": lambda: wrk_limit(server, c, headers, workdir),
            "get": lambda: threaded(lambda: plane.get(VM_ID), c, n),
            "get_async": lambda: asyncio.run(gathered(lambda: async_plane.get_async(VM_ID), c, n)),
            "botocore": lambda: threaded(boto_get, c, n),
            "aiohttp_signed": lambda: asyncio.run(aiohttp_road(True)),
            "aiohttp_presigned": lambda: asyncio.run(aiohttp_road(False)),
        }
        for _ in range(ROUNDS):
            for key, road in roads.items():
                rows.setdefault((key, c), []).append(road())
        pool.close()

    # Connections: a warm client opens none for 1000 calls at 32 in flight, and a burst of 1000
    # concurrent calls on a fresh client opens at most the pool's cap, twice over.
    async def connection_counts():
        warm = z.ControlPlane(z.Region.us_east_1())
        await asyncio.gather(*[warm.get_async(VM_ID) for _ in range(32)])
        before = server.accepted(ssl_context)
        for _ in range(1000 // 32):
            await asyncio.gather(*[warm.get_async(VM_ID) for _ in range(32)])
        warm_new = server.accepted(ssl_context) - before
        fresh = z.ControlPlane(z.Region.us_east_1())
        before = server.accepted(ssl_context)
        await asyncio.gather(*[fresh.get_async(VM_ID) for _ in range(BURST)])
        first = server.accepted(ssl_context) - before
        await asyncio.gather(*[fresh.get_async(VM_ID) for _ in range(BURST)])
        second = server.accepted(ssl_context) - before - first
        return warm_new, first, second

    rows["connections"] = asyncio.run(connection_counts())
    return rows


ROADS = [
    ("limit", "wrk (C), same signed request"),
    ("get", "ControlPlane.get"),
    ("get_async", "ControlPlane.get_async"),
    ("botocore", "botocore SigV4 + urllib3"),
    ("aiohttp_signed", "aiohttp + botocore signer"),
    ("aiohttp_presigned", "aiohttp, one pre-signed request"),
]


def median_of(samples, part=0):
    """The median of one part (0: wall, 1: CPU) of a road's rounds; None for a road not measured."""
    if not samples or samples[0] is None:
        return None
    return statistics.median(sample[part] for sample in samples)


def median_ratio(rows, top, bottom, c, part=0):
    """The median over rounds of top's figure over bottom's, round by round."""
    pairs = zip(rows[(top, c)], rows[(bottom, c)])
    return statistics.median(a[part] / b[part] for a, b in pairs)


def report(name, rows):
    """Prints the table and the aims; the list of aims missed."""
    print(f"\n{name}: us/call (wall) / CPU us/call, median of {ROUNDS} rounds, by calls in flight")
    print(f"{'road':34s}" + "".join(f"{'c=' + str(c):>22s}" for c in LEVELS))
    for key, label in ROADS:
        cells = []
        for c in LEVELS:
            wall, cpu = median_of(rows.get((key, c))), median_of(rows.get((key, c)), 1)
            cells.append(f"{'absent (no wrk)':>22s}" if wall is None else f"{wall:11.1f} /{cpu:8.1f}")
        print(f"{label:34s}" + "".join(cells))
    missed = []

    def aim(label, value, goal, at_least=True):
        ok = value >= goal if at_least else value <= goal
        print(f"  {label:58s} {value:8.2f}  (aim {'>=' if at_least else '<='} {goal})  {'ok' if ok else 'MISSED'}")
        if not ok:
            missed.append(f"{name}: {label}")

    print("aims (medians over rounds)")
    for c in LEVELS:
        if c == 32 and median_of(rows.get(("limit", c))) is not None:
            aim(f"c={c}: get_async throughput / the C client's", median_ratio(rows, "limit", "get_async", c), 0.25)
        if c >= 32:
            aim(f"c={c}: get_async throughput / aiohttp pre-signed", median_ratio(rows, "aiohttp_presigned", "get_async", c), 2.0)
            aim(f"c={c}: get_async CPU per call / aiohttp pre-signed",
                median_ratio(rows, "get_async", "aiohttp_presigned", c, 1), 1.0, at_least=False)
        if c == 1:
            aim(f"c={c}: get us/call", median_of(rows[("get", c)]), 120.0, at_least=False)
            aim(f"c={c}: get throughput / botocore", median_ratio(rows, "botocore", "get", c), 3.0)
        if c == 32:
            aim(f"c={c}: get throughput / botocore (threads)", median_ratio(rows, "botocore", "get", c), 5.0)
    warm_new, first, second = rows["connections"]
    print(f"connections: {warm_new} new for 1000 warm calls at 32 in flight; "
          f"{BURST} concurrent calls opened {first}, a second burst {second} more")
    return missed


def main():
    workdir = tempfile.mkdtemp(prefix="zz-bench-")
    try:
        binary = build_server(workdir)
    except subprocess.CalledProcessError as e:
        print(f"skipped: the canned server did not build ({e})")
        return 0
    if binary is None:
        print("skipped: no C compiler to build the canned server")
        return 0
    if not shutil.which("wrk"):
        print("note: wrk is not installed (apt-get install wrk): the limit row is left out")
    import trustme
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1")
    ca.cert_pem.write_to_path(os.path.join(workdir, "ca.pem"))
    cert.private_key_pem.write_to_path(os.path.join(workdir, "key.pem"))
    cert.cert_chain_pems[0].write_to_path(os.path.join(workdir, "cert.pem"))
    import ssl
    client_ssl = ssl.create_default_context(cafile=os.path.join(workdir, "ca.pem"))

    os.environ.update({
        "AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": os.devnull, "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
    })
    os.environ.pop("AWS_PROFILE", None)
    import zezoruzi as z

    print(f"N={N} calls per cell and round (N/2 at c=1), {ROUNDS} rounds, canned GetZizorir answer of {len(BODY)} bytes, "
          f"server threads {SERVER_THREADS}, {os.cpu_count()} CPUs")
    missed = []
    for name, tls_files, context in [("plain HTTP", None, None),
                                     ("TLS", (os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")),
                                      client_ssl)]:
        server = Server(binary, workdir, tls_files)
        try:
            rows = run_transport(z, server, context, workdir)
        finally:
            server.stop()
        missed += report(name, rows)
    shutil.rmtree(workdir, ignore_errors=True)
    if missed:
        print("missed: " + "; ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
