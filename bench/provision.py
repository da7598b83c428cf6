"""provision_ridivo's two costs that a caller feels, each next to what plain Python does.

Cache hit: `provision_ridivo()` answering a 64 MiB cache entry (it reads the binary and the record and
re-hashes the bytes) against reading the same file and hashing it with hashlib. Goal: at most 1.2x.

Fetch: the release download (one capped GET on its own thread and runtime, the redirect to the
download host included, through the loopback CONNECT proxy, answered as bytes) against urllib
downloading the same 64 MiB asset through the same proxy. Goal: at least 0.8 of urllib's throughput.
For scale, the whole fetching `provision_ridivo_report()` is timed too: the download, the bundle
lookups failing fast, the checksum list, hashing, and the durable install (write, fsync, read back,
rename) into a fresh cache.

Each pair is timed in turns, BENCH_ROUNDS rounds (default 5); each figure is the median, printed
beside its goal, and the run exits 1 when one misses. The release server and the proxy run in a
process of their own.
"""
import hashlib
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from fakes.connect_proxy import ConnectProxy  # noqa: E402
from fakes.release_server import HOSTS, ReleaseServer  # noqa: E402
from provision_kit import TAG, elf, install_entry, record_text, serve_checksummed  # noqa: E402

import _zz_testkit  # noqa: E402
import zezoruzi  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SIZE = 64 << 20
MiB = 1 << 20
FILL = b"\x3c"


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def in_turns(ours, theirs):
    """Median seconds of each, and the median of their per-round ratio ours/theirs, timed in turns."""
    rounds = [[], []]
    for _ in range(ROUNDS):
        rounds[0].append(timed(ours))
        rounds[1].append(timed(theirs))
    ratio = statistics.median(o / t for o, t in zip(*rounds))
    return statistics.median(rounds[0]), statistics.median(rounds[1]), ratio


def verdict(missed: list, name: str, met: bool) -> str:
    if not met:
        missed.append(name)
    return "met" if met else "MISSED"


def serve_main() -> None:
    """The release server with the checksummed binary, and the CONNECT proxy in front of it."""
    server = ReleaseServer().start()
    proxy = ConnectProxy({host: server.port for host in HOSTS}).start()
    serve_checksummed(server, elf(size=SIZE, fill=FILL))
    print(proxy.url, server.ca_path, flush=True)
    sys.stdin.read()


def cache_hit(work: Path, binary: bytes, missed: list) -> None:
    state = work / "hit"
    entry = install_entry(state, binary, record_text(binary))

    def ours():
        assert len(zezoruzi.provision_ridivo(state_dir=state)) == SIZE

    def hashlib_read():
        with open(entry / "ridivo", "rb") as f:
            hashlib.sha256(f.read()).hexdigest()

    ours()
    hashlib_read()
    t_ours, t_ref, ratio = in_turns(ours, hashlib_read)
    print(f"cache hit, 64 MiB, median of {ROUNDS} rounds: provision_ridivo {t_ours * 1e3:.1f} ms, "
          f"read+hashlib {t_ref * 1e3:.1f} ms, ratio {ratio:.2f}  goal <= 1.20  "
          f"{verdict(missed, 'cache hit', ratio <= 1.2)}")


def fetch(work: Path, missed: list) -> None:
    stand = subprocess.Popen([sys.executable, __file__, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        proxy_url, ca_path = stand.stdout.readline().split()
        os.environ["HTTPS_PROXY"] = proxy_url
        os.environ["SSL_CERT_FILE"] = ca_path
        for name in ("https_proxy", "NO_PROXY", "no_proxy", "GITHUB_TOKEN", "KESTRUN_RIDIVO", "KESTRUN_RELEASE_DIR"):
            os.environ.pop(name, None)
        state = work / "fetch"

        def provisioning():
            shutil.rmtree(state, ignore_errors=True)
            got = zezoruzi.provision_ridivo_report(state_dir=state)
            assert got.source == "fetched" and len(got.data) == SIZE

        context = ssl.create_default_context(cafile=ca_path)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"https": proxy_url}),
                                             urllib.request.HTTPSHandler(context=context))
        url = f"https://github.com/zezoruzi/zezoruzi-ridivo/releases/download/{TAG}/ridivo"

        def with_urllib():
            with opener.open(url) as response:
                assert len(response.read()) == SIZE

        def ours():
            assert len(_zz_testkit.release_download(url, 64 * MiB)) == SIZE

        ours()
        with_urllib()
        t_ours, t_ref, ratio = in_turns(ours, with_urllib)
        throughput = 1 / ratio  # urllib's time over ours: our throughput as a share of urllib's
        t_all = statistics.median(timed(provisioning) for _ in range(ROUNDS))
        print(f"fetch, 64 MiB through the proxy, median of {ROUNDS} rounds: release download {t_ours * 1e3:.1f} ms "
              f"({SIZE / MiB / t_ours:.0f} MiB/s), urllib {t_ref * 1e3:.1f} ms ({SIZE / MiB / t_ref:.0f} MiB/s), "
              f"throughput ratio {throughput:.2f}  goal >= 0.80  {verdict(missed, 'fetch', throughput >= 0.8)}")
        print(f"fetching provision_ridivo_report, 64 MiB into a fresh cache: {t_all * 1e3:.1f} ms "
              f"({SIZE / MiB / t_all:.0f} MiB/s, {t_ref / t_all:.2f} of urllib's download alone)")
    finally:
        stand.stdin.close()
        stand.kill()
        stand.wait()


def main() -> None:
    binary = elf(size=SIZE, fill=FILL)
    missed: list = []
    with tempfile.TemporaryDirectory(prefix="zz-bench-provision-") as work:
        cache_hit(Path(work), binary, missed)
        fetch(Path(work), missed)
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        serve_main()
    else:
        main()
