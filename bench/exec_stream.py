"""256 MiB of exec output through ExecStream and through spawn().stdout, beside the same bytes read
from a local pipe, 16 KiB per read as the daemon reads its child's pipes.

The daemon (bench/exec_bench_server.py) runs in a process of its own and sends the output as
events of one pre-encoded 16 KiB block. Each measurement runs in a fresh child process, which
reports its time and its peak RSS (ru_maxrss) before and after the stream, so the growth is the
stream's own; 64 MiB and 256 MiB runs show whether it grows with the output. Each mode runs
BENCH_REPEAT times (5), interleaved, and the median run counts. Prints MiB/s, the ratio to the pipe
(aim: at least 0.5), the largest RSS growth (aim: at most 32 MiB, flat in the size) and each run's
rate.
"""
import json
import os
import resource
import subprocess
import sys
import time

MIB = 1024 * 1024
SIZES = [int(s) * MIB for s in os.environ.get("BENCH_SIZES_MIB", "64,256").split(",")]
READ = 16 * 1024
REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))
HERE = os.path.dirname(os.path.abspath(__file__))


def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure(mode, size):
    """In the child: one run of `mode` over `size` bytes."""
    if mode == "pipe":
        writer = subprocess.Popen(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE)
        fd = writer.stdout.fileno()
        before = rss_mib()
        started = time.perf_counter()
        total = 0
        while True:
            data = os.read(fd, READ)
            if not data:
                break
            total += len(data)
        took = time.perf_counter() - started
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
    print(f"exec output, one child process per run, median of {REPEAT} runs; the daemon in a process of its own")
    for size in SIZES:
        modes = ("pipe", "ExecStream", "spawn().stdout")
        runs = {mode: [] for mode in modes}
        for _ in range(REPEAT):
            for mode in modes:
                runs[mode].append(run_child(mode, size))
        rate = {mode: size / MIB / sorted(r["seconds"] for r in runs[mode])[REPEAT // 2] for mode in modes}
        spread = {mode: "/".join(f"{size / MIB / r['seconds']:.0f}" for r in runs[mode]) for mode in modes}
        print(f"{size // MIB} MiB: local pipe, 16 KiB reads  {rate['pipe']:8.0f} MiB/s  (runs {spread['pipe']})")
        for mode in modes[1:]:
            growth = max(r["rss_after"] - r["rss_before"] for r in runs[mode])
            print(f"{size // MIB} MiB: {mode:<27}{rate[mode]:8.0f} MiB/s  {rate[mode] / rate['pipe']:5.2f} of the pipe"
                  f" (aim >= 0.5)  peak RSS +{growth:.1f} MiB (aim <= 32)  (runs {spread[mode]})")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        print(json.dumps(measure(sys.argv[2], int(sys.argv[3]))))
    else:
        main()
