"""Collecting, digesting and zipping a build context, next to zipfile.

A generated tree of FILES files totalling about TOTAL_MIB MiB (half text, half random bytes, in nested
directories) is packed ROUNDS times by each side, alternating: the native collect + SHA-256 digest +
deflate zip (the ensure flow's preparation, through the test probe), and zipfile with deflate level 6
walking the same tree into a file. The page cache serves both (one warm-up read first). Wall and
CPU time (the process's, all threads) are taken per round; the figures are the medians of the
per-round ratios: zipfile's wall over ours (aim >= 3x with 4 or more cores) and our CPU over
zipfile's (aim <= 1.1x). Exits 1 when a median misses its aim.
"""
import hashlib
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import zipfile

FILES = int(os.environ.get("BENCH_FILES", "20000"))
TOTAL_MIB = int(os.environ.get("BENCH_MIB", "500"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
THREADS = os.environ.get("BENCH_THREADS")
WALL_AIM = 3.0
CPU_AIM = 1.1
BINARY = b"\x7fELF\x02\x01\x01" + bytes(11) + (183).to_bytes(2, "little") + bytes(44)


def generate(root):
    rng = random.Random(1)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]
    per_file = TOTAL_MIB * 1024 * 1024 // FILES
    for k in range(FILES):
        path = os.path.join(root, f"d{k % 37}", f"e{k % 11}", f"f{k}.{'txt' if k % 2 else 'bin'}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = rng.randint(per_file // 2, per_file * 3 // 2)
        if k % 2:
            out = bytearray()
            while len(out) < size:
                out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
            data = bytes(out[:size])
        else:
            data = rng.randbytes(size)
        with open(path, "wb") as f:
            f.write(data)


def warm(root):
    for dirpath, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(dirpath, n), "rb") as f:
                while f.read(1 << 20):
                    pass


def with_zipfile(root, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for dirpath, dirs, names in os.walk(root):
            dirs.sort()
            for n in sorted(names):
                full = os.path.join(dirpath, n)
                z.write(full, os.path.relpath(full, root))


def timed(work):
    wall, cpu = time.perf_counter(), time.process_time()
    out = work()
    return out, time.perf_counter() - wall, time.process_time() - cpu


def main():
    import _zz_testkit as kit

    cores = len(os.sched_getaffinity(0))
    work = tempfile.mkdtemp(prefix="zz-bench-pack-")
    try:
        root = os.path.join(work, "ctx")
        os.mkdir(root)
        generate(root)
        warm(root)
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(root) for n in ns)
        print(f"tree: {FILES} files, {size / 2**20:.0f} MiB, half incompressible; {cores} cores, "
              f"load average {os.getloadavg()[0]:.1f}")
        extra = {"threads": int(THREADS)} if THREADS else {}
        wall_ratios, cpu_ratios = [], []
        for r in range(max(ROUNDS, 5)):
            (_, artifact, _), n_wall, n_cpu = timed(lambda: kit.pack_context(BINARY, "FROM x\n", context_dir=root,
                                                                             **extra))
            artifact_mib = len(artifact) / 2**20
            del artifact
            out = os.path.join(work, "zipfile.zip")
            _, z_wall, z_cpu = timed(lambda: with_zipfile(root, out))
            os.unlink(out)
            wall_ratios.append(z_wall / n_wall)
            cpu_ratios.append(n_cpu / z_cpu)
            print(f"round {r + 1}: native {n_wall:.2f} s wall {n_cpu:.2f} s cpu (artifact {artifact_mib:.0f} MiB); "
                  f"zipfile {z_wall:.2f} s wall {z_cpu:.2f} s cpu")
        wall = statistics.median(wall_ratios)
        cpu = statistics.median(cpu_ratios)
        wall_ok = wall >= WALL_AIM or cores < 4
        print(f"zipfile wall / native wall: {wall:.2f}x (aim >= {WALL_AIM}x with 4+ cores) "
              f"{'ok' if wall_ok else 'MISSED'}")
        print(f"native cpu / zipfile cpu: {cpu:.2f}x (aim <= {CPU_AIM}x) {'ok' if cpu <= CPU_AIM else 'MISSED'}")
        return 0 if wall_ok and cpu <= CPU_AIM else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
