"""Exec output through ExecStream and through spawn().stdout, beside the same bytes read by Python
from a local pipe (os.pipe), 16 KiB per read as the daemon reads its child's pipes; 64, 256 and
1024 MiB.

The daemon (bench/exec_bench_server.py) runs in a process of its own and sends the output as
events of one pre-encoded 16 KiB block; the pipe's writer, in a process of its own too, writes
that same block. Each measurement runs in a fresh child process, which reports its time and its
peak RSS (ru_maxrss) before and after the stream, so the growth is the stream's own. The three
roads alternate round by round (BENCH_REPEAT rounds, at least 5); a road's figure is its median
rate and the median of its per-round ratios to the pipe. Aims: at least 0.8 of the pipe, and peak
RSS flat: at most 32 MiB of growth at any size, the largest size's no more than 8 MiB over the
smallest's. Exits 1 when a median misses an aim.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024
SIZES = [int(s) * MIB for s in os.environ.get("BENCH_SIZES_MIB", "64,256,1024").split(",")]
READ = 16 * 1024
REPEAT = max(5, int(os.environ.get("BENCH_REPEAT", "5")))
RATIO_AIM = 0.8
GROWTH_AIM_MIB = 32
FLAT_AIM_MIB = 8
WRITER = ("import os, sys\nblock = bytes(range(256)) * 64 * 16\nleft = int(sys.argv[1])\n"
          "while left:\n    left -= os.write(1, memoryview(block)[:min(left, len(block))])\n")
HERE = os.path.dirname(os.path.abspath(__file__))


def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure(mode, size):
    """In the child: one run of `mode` over `size` bytes."""
    if mode == "pipe":
        fd, write_end = os.pipe()
        writer = subprocess.Popen([sys.executable, "-c", WRITER, str(size)], stdout=write_end)
        os.close(write_end)
        before = rss_mib()
        started = time.perf_counter()
        total = 0
        while True:
            data = os.read(fd, READ)
            if not data:
                break
            total += len(data)
        took = time.perf_counter() - started
        os.close(fd)
        writer.wait()
    else:
        sys.path.insert(0, HERE)
        import zezoruzi
        from exec_run_sync import TOKEN, start_server
        server, port = start_server(size)
        try:
            session = zezoruzi.Session.direct(f"http://127.0.0.1:{port}", TOKEN)
            before = rss_mib()
            started = time.perf_counter()
            total = 0
            if mode == "ExecStream":
                for item in session.exec("bench").stream():
                    if item.kind == "output":
                        total += len(item.data)
            else:
                for data in session.spawn(["cat"], exec_id="bench").stdout:
                    total += len(data)
            took = time.perf_counter() - started
        finally:
            server.kill()
            server.wait()
    assert total == size, (mode, total, size)
    return {"seconds": took, "rss_before": before, "rss_after": rss_mib()}


def run_child(mode, size):
    out = subprocess.run([sys.executable, __file__, "--measure", mode, str(size)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def main():
    print(f"exec output, one child process per run, {REPEAT} rounds alternating the roads, medians; the daemon and"
          f" the pipe's writer each in a process of their own")
    modes = ("pipe", "ExecStream", "spawn().stdout")
    missed = []
    growth_at = {mode: {} for mode in modes[1:]}
    for size in SIZES:
        runs = {mode: [] for mode in modes}
        for _ in range(REPEAT):
            for mode in modes:
                runs[mode].append(run_child(mode, size))
        rates = {mode: [size / MIB / r["seconds"] for r in runs[mode]] for mode in modes}
        rate = {mode: statistics.median(rates[mode]) for mode in modes}
        spread = {mode: "/".join(f"{v:.0f}" for v in rates[mode]) for mode in modes}
        print(f"{size // MIB} MiB: local pipe, 16 KiB reads  {rate['pipe']:8.0f} MiB/s  (runs {spread['pipe']})")
        for mode in modes[1:]:
            ratio = statistics.median(ours / pipe for ours, pipe in zip(rates[mode], rates["pipe"]))
            growth = max(r["rss_after"] - r["rss_before"] for r in runs[mode])
            growth_at[mode][size] = growth
            print(f"{size // MIB} MiB: {mode:<27}{rate[mode]:8.0f} MiB/s  {ratio:5.2f} of the pipe (aim >= {RATIO_AIM})"
                  f"  peak RSS +{growth:.1f} MiB (aim <= {GROWTH_AIM_MIB})  (runs {spread[mode]})")
            if ratio < RATIO_AIM:
                missed.append(f"{mode} at {size // MIB} MiB: {ratio:.2f} of the pipe")
            if growth > GROWTH_AIM_MIB:
                missed.append(f"{mode} at {size // MIB} MiB: peak RSS +{growth:.1f} MiB")
    for mode in modes[1:]:
        rise = growth_at[mode][SIZES[-1]] - growth_at[mode][SIZES[0]]
        print(f"{mode}: peak RSS growth from {SIZES[0] // MIB} to {SIZES[-1] // MIB} MiB: {rise:+.1f} MiB"
              f" (aim <= {FLAT_AIM_MIB})")
        if rise > FLAT_AIM_MIB:
            missed.append(f"{mode}: peak RSS grows with the output ({rise:+.1f} MiB)")
    if missed:
        print("missed: " + "; ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        print(json.dumps(measure(sys.argv[2], int(sys.argv[3]))))
    else:
        main()
