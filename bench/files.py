"""Files and trees to and from the daemon stand-in, next to raw HTTP transfers of the same bytes.

480 MiB (so that the tar stays under the 512 MiB budgets) as one file and as 7680 files of 64 KiB.
Each round runs every case once, ours and its reference in alternating order, each in a fresh
subprocess (so its peak RSS is its own) against a stand-in in a process of its own; the figures are
the medians over the rounds, printed beside their goals, and the exit status is 1 when one misses:
- upload_file / download_file (and their awaitable twins): throughput >= 0.7 of a raw http.client
  PUT or GET of the same bytes; peak RSS above the start, less the payload, <= 64 MiB;
- sync_dir (full): >= 0.9 of a raw PUT whose clock includes building the same tree's tar with
  tarfile; peak RSS above the start <= 32 MiB (the tree is on disk: nothing is subtracted);
- download_dir: >= 0.9 of a raw GET whose clock includes extracting the tar with tarfile; peak RSS
  above the start <= 64 MiB (the archive is extracted as it arrives, never held);
- a 10000-file tree synced unchanged: <= 0.15 s.

`--scaling` prints instead the sync of 1k / 10k / 50k files of 1 KiB, full and unchanged: time and
CPU (user + system, every thread of the process) per file.

ZZ_BENCH_MIB overrides the 480 MiB, ZZ_BENCH_ROUNDS the 5 rounds.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MIB = int(os.environ.get("ZZ_BENCH_MIB", "480"))
ROUNDS = max(5, int(os.environ.get("ZZ_BENCH_ROUNDS", "5")))
PIECE = 64 * 1024

SERVER = """
import sys
sys.path.insert(0, {tests!r})
from fakes.daemon import DaemonFake
d = DaemonFake().start()
print(d.url, d.root, flush=True)
sys.stdin.read()
d.stop()
"""

CASE = """
import asyncio, http.client, json, os, resource, sys, time, urllib.parse, tarfile, io, shutil
import zezoruzi
url, token, root, case, mib, work = sys.argv[1:7]
mib = int(mib)
s = zezoruzi.Session.direct(url, token)
host = urllib.parse.urlparse(url).netloc

def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def raw(method, route, body=None):
    c = http.client.HTTPConnection(host, timeout=600)
    c.request(method, route, body=body, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    data = r.read()
    assert r.status == 200, (r.status, data[:200])
    return data

def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out

async def timed_async(call, length=None):
    # Timed inside the loop, and the bytes not handed back: asyncio.run in 3.11 formats the repr of
    # its main task, result included, as it puts the SIGINT handler back (an enum lookup's error
    # text), which for hundreds of MiB of bytes takes seconds and several times their memory.
    start = time.perf_counter()
    got = await call
    assert length is None or len(got) == length
    return time.perf_counter() - start

def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path

out = {}
base = rss_mib()
cpu_start = cpu()
if case == "file-up":
    data = os.urandom(mib << 20)
    out["secs"], _ = timed(lambda: s.upload_file("/bench/one", data))
elif case == "file-up-raw":
    data = os.urandom(mib << 20)
    out["secs"], _ = timed(lambda: raw("PUT", "/v1/fs/file?path=%2Fbench%2Fraw", data))
elif case == "file-up-async":
    data = os.urandom(mib << 20)
    out["secs"] = asyncio.run(timed_async(s.upload_file_async("/bench/one-async", data)))
elif case == "file-down":
    out["secs"], got = timed(lambda: s.download_file("/bench/one"))
    assert len(got) == mib << 20
elif case == "file-down-async":
    out["secs"] = asyncio.run(timed_async(s.download_file_async("/bench/one"), mib << 20))
elif case == "file-down-raw":
    out["secs"], got = timed(lambda: raw("GET", "/v1/fs/file?path=%2Fbench%2Fone"))
elif case == "tree-up":
    out["secs"], report = timed(lambda: s.sync_dir(work, full=True))
    out["sent"] = report.uploaded_bytes
elif case == "tree-up-raw":
    def build_and_put():
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
            t.add(work, arcname=".")
        return raw("PUT", "/v1/fs/tar?path=%2Fworkspace-raw", buf.getbuffer())
    out["secs"], _ = timed(build_and_put)
elif case == "tree-down":
    dest = fresh(work + "-back")
    out["secs"], got = timed(lambda: s.download_dir("/workspace", dest, ["**"]))
elif case == "tree-down-raw":
    dest = fresh(work + "-back-raw")
    def get_and_extract():
        with tarfile.open(fileobj=io.BytesIO(raw("GET", "/v1/fs/tar?path=%2Fworkspace")), mode="r:") as t:
            t.extractall(dest, filter="data")
    out["secs"], _ = timed(get_and_extract)
elif case.startswith("sync-"):
    out["secs"], report = timed(lambda: s.sync_dir(work, full=case == "sync-full"))
    out["sent"] = report.uploaded_bytes
    out["members"] = report.uploaded_members
    out["unchanged"] = report.unchanged
out["cpu"] = cpu() - cpu_start
out["rss_above_start"] = rss_mib() - base
print(json.dumps(out))
"""


def run_case(server, case, work=""):
    url, root = server
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CASE), url, "agent-secret-token", root, case,
                           str(MIB), work], capture_output=True, text=True, env=env())
    if proc.returncode != 0:
        raise SystemExit(f"{case} failed:\n{proc.stderr[-2000:]}")
    return json.loads(proc.stdout)


def env():
    paths = [str(ROOT / "build" / "bindings" / "py"), str(ROOT / "build" / "tests" / "python"),
             os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=":".join(p for p in paths if p))


def make_tree(path, files, size):
    path.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        sub = path / f"d{i % 64:02d}"
        sub.mkdir(exist_ok=True)
        (sub / f"f{i:05d}").write_bytes(os.urandom(size))


def paired(server, ours, ref, work="", rounds=ROUNDS):
    """Both cases `rounds` times, the order alternating round by round."""
    got = {ours: [], ref: []}
    for i in range(rounds):
        for case in ((ours, ref) if i % 2 == 0 else (ref, ours)):
            got[case].append(run_case(server, case, work))
    return got[ours], got[ref]


def median(results, key):
    return statistics.median(r[key] for r in results)


class Goals:
    def __init__(self):
        self.missed = []

    def check(self, name, value, goal, at_least, text):
        ok = value >= goal if at_least else value <= goal
        if not ok:
            self.missed.append(name)
        print(f"{text}   [{'ok' if ok else 'MISSED'}]")


def transfer_line(goals, name, ours, ref, ratio_goal, rss_goal, payload):
    secs, ref_secs = median(ours, "secs"), median(ref, "secs")
    ratio = ref_secs / secs
    rss = median(ours, "rss_above_start") - payload
    goals.check(name, ratio, ratio_goal, True,
                f"{name:<22} {secs:7.2f} s ({MIB / secs:7.1f} MiB/s)  reference {ref_secs:6.2f} s  "
                f"ratio {ratio:5.2f} (goal >= {ratio_goal})")
    if rss_goal is not None:
        what = "peak RSS above start" + (" less the payload" if payload else "")
        goals.check(name + " RSS", rss, rss_goal, False, f"{'':<22} {what} {rss:7.1f} MiB (goal <= {rss_goal})")


def main_figures(srv, root):
    goals = Goals()
    print(f"payload {MIB} MiB; {ROUNDS} rounds, ours and the reference alternating; each case in a fresh process;"
          " medians")
    run_case(srv, "file-up")  # the file the downloads read
    up, up_raw = paired(srv, "file-up", "file-up-raw")
    transfer_line(goals, "upload_file", up, up_raw, 0.7, 64, MIB)
    up_async, up_raw = paired(srv, "file-up-async", "file-up-raw")
    transfer_line(goals, "upload_file_async", up_async, up_raw, 0.7, 64, MIB)
    down, down_raw = paired(srv, "file-down", "file-down-raw")
    transfer_line(goals, "download_file", down, down_raw, 0.7, 64, MIB)
    down_async, down_raw = paired(srv, "file-down-async", "file-down-raw")
    transfer_line(goals, "download_file_async", down_async, down_raw, 0.7, 64, MIB)

    with tempfile.TemporaryDirectory() as tmp:
        tree = Path(tmp) / "tree"
        make_tree(tree, MIB * 1024 * 1024 // PIECE, PIECE)
        sync, sync_raw = paired(srv, "tree-up", "tree-up-raw", str(tree))
        transfer_line(goals, f"sync_dir ({MIB * 16} files)", sync, sync_raw, 0.9, 32, 0)
        dd, dd_raw = paired(srv, "tree-down", "tree-down-raw", str(tree))
        transfer_line(goals, "download_dir", dd, dd_raw, 0.9, 64, 0)

    shutil.rmtree(Path(root) / "workspace", ignore_errors=True)
    with tempfile.TemporaryDirectory() as tmp:
        small = Path(tmp) / "small"
        make_tree(small, 10_000, 1024)
        run_case(srv, "sync-full", str(small))
        same = [run_case(srv, "sync-unchanged", str(small)) for _ in range(ROUNDS)]
        assert all(r["unchanged"] for r in same)
        secs = median(same, "secs")
        goals.check("unchanged sync", secs, 0.15, False, f"10k files unchanged     {secs:7.3f} s (goal <= 0.15)")
    if goals.missed:
        print("missed: " + ", ".join(goals.missed))
        return 1
    return 0


def scaling(srv, root):
    print("sync of N files of 1 KiB; medians of 3 runs each; CPU is user + system of the whole process")
    print(f"{'files':>7} {'full s':>8} {'full us/file':>13} {'CPU us/file':>12} {'unchanged s':>12} "
          f"{'us/file':>8} {'CPU us/file':>12}")
    for n in (1_000, 10_000, 50_000):
        with tempfile.TemporaryDirectory() as tmp:
            tree = Path(tmp) / "tree"
            make_tree(tree, n, 1024)
            full = [run_case(srv, "sync-full", str(tree)) for _ in range(3)]
            same = [run_case(srv, "sync-unchanged", str(tree)) for _ in range(3)]
            f, fc = median(full, "secs"), median(full, "cpu")
            u, uc = median(same, "secs"), median(same, "cpu")
            print(f"{n:>7} {f:8.3f} {f / n * 1e6:13.1f} {fc / n * 1e6:12.1f} {u:12.3f} {u / n * 1e6:8.1f} "
                  f"{uc / n * 1e6:12.1f}")
        shutil.rmtree(Path(root) / "workspace", ignore_errors=True)
    return 0


def main():
    server = subprocess.Popen([sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"))], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env())
    try:
        url, root = server.stdout.readline().split()
        srv = (url, root)
        return scaling(srv, root) if "--scaling" in sys.argv[1:] else main_figures(srv, root)
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
