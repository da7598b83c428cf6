"""Files and trees to and from the daemon stand-in, next to a raw PUT/GET of the same bytes.

480 MiB (so that the tar stays under the 512 MiB budgets) as one file and as 7680 files of 64 KiB:
up with `upload_file` (and its awaitable twin) and `sync_dir`, down with `download_file` (and its
twin) and `download_dir`, each against a raw http.client PUT or GET of the same bytes to the same
route. Then a 10000-file tree synced full, unchanged and with one file changed. Every case runs in
a fresh subprocess (so its peak RSS is its own) against a stand-in in a process of its own. Prints
seconds, the throughput ratio to the raw transfer (aim >= 0.7), peak RSS above the payload (aim <=
64 MiB; one more payload allowed for download_tar), the one-file sync against the unchanged one
(aim <= 1.2) and the bytes a one-file sync sends.

ZZ_BENCH_MIB overrides the 480 MiB.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MIB = int(os.environ.get("ZZ_BENCH_MIB", "480"))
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
import asyncio, http.client, json, os, resource, sys, time, urllib.parse, tarfile, io
import zezoruzi
url, token, root, case, mib, work = sys.argv[1:7]
mib = int(mib)
s = zezoruzi.Session.direct(url, token)
host = urllib.parse.urlparse(url).netloc

def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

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

out = {}
base = rss_mib()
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
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        t.add(work, arcname=".")
    data = buf.getvalue()
    del buf
    base = rss_mib()
    out["secs"], _ = timed(lambda: raw("PUT", "/v1/fs/tar?path=%2Fworkspace-raw", data))
elif case == "tree-down":
    dest = work + "-back"
    os.makedirs(dest, exist_ok=True)
    out["secs"], got = timed(lambda: s.download_dir("/workspace", dest, ["**"]))
elif case == "tree-down-raw":
    out["secs"], got = timed(lambda: raw("GET", "/v1/fs/tar?path=%2Fworkspace"))
elif case == "tar-down":
    out["secs"], got = timed(lambda: s.download_tar("/workspace"))
elif case.startswith("sync-"):
    out["secs"], report = timed(lambda: s.sync_dir(work, full=case == "sync-full"))
    out["sent"] = report.uploaded_bytes
    out["members"] = report.uploaded_members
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


def line(name, secs, mib, ref=None, rss=None, budget=None):
    text = f"{name:<24} {secs:7.2f} s  {mib / secs:8.1f} MiB/s"
    if ref is not None:
        text += f"   ratio to raw {ref / secs:5.2f} (aim >= 0.7)"
    if rss is not None:
        text += f"   peak RSS above start less the payload {rss:7.1f} MiB (aim <= {budget})"
    print(text)


def main():
    server = subprocess.Popen([sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"))], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env())
    try:
        url, root = server.stdout.readline().split()
        srv = (url, root)
        print(f"payload {MIB} MiB; each case in a fresh process")
        up, up_raw = run_case(srv, "file-up"), run_case(srv, "file-up-raw")
        line("upload_file", up["secs"], MIB, up_raw["secs"], up["rss_above_start"] - MIB, "64")
        up_async = run_case(srv, "file-up-async")
        line("upload_file_async", up_async["secs"], MIB, up_raw["secs"], up_async["rss_above_start"] - MIB,
             "64")
        down, down_raw = run_case(srv, "file-down"), run_case(srv, "file-down-raw")
        line("download_file", down["secs"], MIB, down_raw["secs"], down["rss_above_start"] - MIB, "64")
        down_async = run_case(srv, "file-down-async")
        line("download_file_async", down_async["secs"], MIB, down_raw["secs"], down_async["rss_above_start"] - MIB,
             "64")

        with tempfile.TemporaryDirectory() as tmp:
            tree = Path(tmp) / "tree"
            make_tree(tree, MIB * 1024 * 1024 // PIECE, PIECE)
            sync, sync_raw = run_case(srv, "tree-up", str(tree)), run_case(srv, "tree-up-raw", str(tree))
            line(f"sync_dir ({MIB * 16} files)", sync["secs"], MIB, sync_raw["secs"], sync["rss_above_start"] - MIB,
                 "64")
            dd, dd_raw = run_case(srv, "tree-down", str(tree)), run_case(srv, "tree-down-raw", str(tree))
            line("download_dir", dd["secs"], MIB, dd_raw["secs"], dd["rss_above_start"] - MIB, "64")
            tar = run_case(srv, "tar-down", str(tree))
            line("download_tar", tar["secs"], MIB, dd_raw["secs"], tar["rss_above_start"] - MIB,
                 f"64; {MIB} + 64 allowed")

        # The 10k-file tree, synced into a fresh /workspace.
        import shutil
        shutil.rmtree(Path(root) / "workspace", ignore_errors=True)
        with tempfile.TemporaryDirectory() as tmp:
            small = Path(tmp) / "small"
            make_tree(small, 10_000, 1024)
            full = run_case(srv, "sync-full", str(small))
            same = run_case(srv, "sync-unchanged", str(small))
            (small / "d00" / "f00000").write_bytes(os.urandom(1024))
            one = run_case(srv, "sync-one", str(small))
            print(f"10k files: full {full['secs']:.2f} s, unchanged {same['secs']:.2f} s, one file {one['secs']:.2f} s"
                  f"   one/unchanged {one['secs'] / same['secs']:.2f} (aim <= 1.2)")
            print(f"one-file sync sent {one['sent']} bytes in {one['members']} member(s), plus the manifest")
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    main()
