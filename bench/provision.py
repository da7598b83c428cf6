"""provision_ridivo's two costs that a caller feels, each next to what plain Python does.

Cache hit: `provision_ridivo()` answering a 64 MiB cache entry (it reads the binary and the record and
re-hashes the bytes) against reading the same file and hashing it with hashlib. Goal: at most 1.2x.

Fetch: the release download (one capped GET on its own thread and runtime, the redirect to the
download host included, through the loopback CONNECT proxy, answered as bytes) against urllib
downloading the same 64 MiB asset through the same proxy. Goal: at least 0.8 of urllib's throughput.
For scale, the whole fetching `provision_ridivo_report()` is timed too: the download, the bundle
lookups failing fast, the checksum list, hashing, and the durable install (write, fsync, read back,
rename) into a fresh cache.

Each figure is the best of REPEAT runs. Prints seconds, MiB/s and the ratios.
"""
import hashlib
import os
import shutil
import ssl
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

REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))
SIZE = 64 << 20
MiB = 1 << 20


def best(run) -> float:
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def cache_hit(work: Path, binary: bytes) -> None:
    state = work / "hit"
    entry = install_entry(state, binary, record_text(binary))

    def ours():
        assert len(zezoruzi.provision_ridivo(state_dir=state)) == SIZE

    def hashlib_read():
        with open(entry / "ridivo", "rb") as f:
            hashlib.sha256(f.read()).hexdigest()

    ours()
    hashlib_read()
    t_ours, t_ref = best(ours), best(hashlib_read)
    print(f"cache hit, 64 MiB: provision_ridivo {t_ours * 1e3:.1f} ms, read+hashlib {t_ref * 1e3:.1f} ms, "
          f"ratio {t_ours / t_ref:.2f} (goal <= 1.20)")


def fetch(work: Path, binary: bytes) -> None:
    server = ReleaseServer().start()
    proxy = ConnectProxy({host: server.port for host in HOSTS}).start()
    try:
        serve_checksummed(server, binary)
        os.environ["HTTPS_PROXY"] = proxy.url
        os.environ["SSL_CERT_FILE"] = server.ca_path
        for name in ("https_proxy", "NO_PROXY", "no_proxy", "GITHUB_TOKEN", "KESTRUN_RIDIVO", "KESTRUN_RELEASE_DIR"):
            os.environ.pop(name, None)
        state = work / "fetch"

        def provisioning():
            shutil.rmtree(state, ignore_errors=True)
            got = zezoruzi.provision_ridivo_report(state_dir=state)
            assert got.source == "fetched" and len(got.data) == SIZE

        context = ssl.create_default_context(cafile=server.ca_path)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"https": proxy.url}),
                                             urllib.request.HTTPSHandler(context=context))
        url = f"https://github.com/zezoruzi/zezoruzi-ridivo/releases/download/{TAG}/ridivo"

        def with_urllib():
            with opener.open(url) as response:
                assert len(response.read()) == SIZE

        def ours():
            assert len(_zz_testkit.release_download(url, 64 * MiB)) == SIZE

        ours()
        with_urllib()
        t_ours, t_ref = best(ours), best(with_urllib)
        t_all = best(provisioning)
        print(f"fetch, 64 MiB through the proxy: release download {t_ours * 1e3:.1f} ms ({SIZE / MiB / t_ours:.0f} MiB/s), "
              f"urllib {t_ref * 1e3:.1f} ms ({SIZE / MiB / t_ref:.0f} MiB/s), throughput ratio {t_ref / t_ours:.2f} "
              f"(goal >= 0.80)")
        print(f"fetching provision_ridivo_report, 64 MiB into a fresh cache: {t_all * 1e3:.1f} ms "
              f"({SIZE / MiB / t_all:.0f} MiB/s, {t_ref / t_all:.2f} of urllib's download alone)")
    finally:
        proxy.stop()
        server.stop()


def main() -> None:
    binary = elf(size=SIZE, fill=b"\x3c")
    with tempfile.TemporaryDirectory(prefix="zz-bench-provision-") as work:
        cache_hit(Path(work), binary)
        fetch(Path(work), binary)


if __name__ == "__main__":
    main()
