"""What a `Session.direct` costs to make: time and resident memory per session, 1000 held at once.

Two daemons stand in, each in a process of its own (bench/health_server.py): one over HTTPS with a
trustme CA whose bundle AWS_CA_BUNDLE names, one over plain HTTP. Each round starts fresh
interpreters in turn: ours makes ZZ_BENCH_SESSIONS (1000) sessions and holds them; the reference
makes ZZ_BENCH_REFERENCE_SESSIONS (100) clients the way a Python program commonly does, an
`ssl.create_default_context(cafile=bundle)` that trusts the system store as well and an
`http.client` connection each (an
`HTTPConnection` for http). Time and RSS growth are taken over the making alone, from after the
import, the first session included; then the first and last one of each answer a health request,
so the trust they hold is known to work. Medians of ZZ_BENCH_ROUNDS rounds (5).
Aims for ours, in both modes: at most 1 ms and 64 KiB per session.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = int(os.environ.get("ZZ_BENCH_ROUNDS", "5"))
N_OURS = int(os.environ.get("ZZ_BENCH_SESSIONS", "1000"))
N_REFERENCE = int(os.environ.get("ZZ_BENCH_REFERENCE_SESSIONS", "100"))
AIM_MS = 1.0
AIM_KIB = 64.0

COMMON = """
import gc, json, sys, time
def rss_kib():
    return int([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmRSS:')][0])
def measure(make, check, n):
    gc.collect()
    before, started = rss_kib(), time.perf_counter()
    held = [make() for _ in range(n)]
    took, grown = time.perf_counter() - started, rss_kib() - before
    check(held[0]); check(held[-1])
    print(json.dumps({"ms": took * 1e3 / n, "kib": grown / n}))
url, n = sys.argv[1], int(sys.argv[2])
"""

OURS = COMMON + """
import zezoruzi
measure(lambda: zezoruzi.Session.direct(url, "bench-token"), lambda s: s.health(), n)
"""

REFERENCE = COMMON + """
import http.client, os, ssl, urllib.parse
u = urllib.parse.urlsplit(url)
def make():
    if u.scheme == "https":
        context = ssl.create_default_context(cafile=os.environ["AWS_CA_BUNDLE"])
        context.load_default_certs()  # the system store too, as ours trusts both
        return http.client.HTTPSConnection(u.hostname, u.port, context=context)
    return http.client.HTTPConnection(u.hostname, u.port)
def check(c):
    c.request("GET", "/v1/health")
    c.getresponse().read()
measure(make, check, n)
"""


def start_server(*args):
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "health_server.py"), *args], stdout=subprocess.PIPE,
                              text=True)
    return server, int(server.stdout.readline())


def run(code, url, n, bundle):
    env = dict(os.environ, AWS_CA_BUNDLE=bundle)
    out = subprocess.run([sys.executable, "-c", code, url, str(n)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"a measuring child failed ({out.returncode}):\n{out.stderr}")
    return json.loads(out.stdout)


def main():
    with tempfile.TemporaryDirectory(prefix="zz-bench-sessions-") as tmp:
        bundle = os.path.join(tmp, "ca.pem")
        https, https_port = start_server("https", bundle)
        http, http_port = start_server("http")
        urls = {"https": f"https://localhost:{https_port}", "http": f"http://127.0.0.1:{http_port}"}
        figures = {(who, mode): [] for who in ("ours", "reference") for mode in urls}
        try:
            for _ in range(ROUNDS):
                for mode, url in urls.items():
                    figures["ours", mode].append(run(OURS, url, N_OURS, bundle))
                    figures["reference", mode].append(run(REFERENCE, url, N_REFERENCE, bundle))
        finally:
            for server in (https, http):
                server.kill()
                server.wait()
    print(f"Session.direct: {N_OURS} held at once (reference: {N_REFERENCE} clients), median of {ROUNDS} rounds,"
          " a fresh interpreter each, the daemons in processes of their own")
    missed = False
    for mode in urls:
        for who in ("ours", "reference"):
            ms = statistics.median(f["ms"] for f in figures[who, mode])
            kib = statistics.median(f["kib"] for f in figures[who, mode])
            line = f"  {mode:5} {who:9} {ms:8.3f} ms {kib:8.1f} KiB per session"
            if who == "ours":
                line += f"   aims <= {AIM_MS:.0f} ms, <= {AIM_KIB:.0f} KiB"
                missed |= ms > AIM_MS or kib > AIM_KIB
            print(line)
    print("  MISSED an aim" if missed else "  every aim met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
