"""256 MiB of exec output through ExecStream and through spawn().stdout, beside the same bytes read
from a local pipe, 16 KiB per read as the daemon reads its child's pipes.

The daemon (bench/exec_bench_server.py) runs in a process of its own and sends the output as
events of one pre-encoded 16 KiB block. Each measurement runs in a fresh child process, which
reports its time and its peak RSS (ru_maxrss) before and after the stream, so the growth is the
stream's own; 64 MiB and 256 MiB runs show whether it grows with the output. Prints MiB/s, the
ratio to the pipe (aim: at least 0.5) and the RSS growth (aim: at most 32 MiB, flat in the size).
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
    print("exec output, one child process per run; the daemon in a process of its own")
    for size in SIZES:
        pipe = run_child("pipe", size)
        pipe_rate = size / MIB / pipe["seconds"]
        print(f"{size // MIB} MiB: local pipe, 16 KiB reads  {pipe_rate:8.0f} MiB/s")
        for mode in ("ExecStream", "spawn().stdout"):
            r = run_child(mode, size)
            rate = size / MIB / r["seconds"]
            growth = r["rss_after"] - r["rss_before"]
            print(f"{size // MIB} MiB: {mode:<27}{rate:8.0f} MiB/s  {rate / pipe_rate:5.2f} of the pipe (aim >= 0.5)"
                  f"  peak RSS +{growth:.1f} MiB (aim <= 32)")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        print(json.dumps(measure(sys.argv[2], int(sys.argv[3]))))
    else:
        main()
