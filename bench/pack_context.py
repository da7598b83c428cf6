"""Collecting, digesting and zipping a build context, next to zipfile and the zip command.

One run over a generated tree of FILES files totalling about TOTAL_MIB MiB (half text, half random
bytes, in nested directories): the native collect + SHA-256 digest + deflate zip (the ensure flow's
preparation, through the test probe), then zipfile with deflate level 6 walking the same tree, then
`zip -r -6 -X -q` when it is installed. Each is timed once after one warm-up read of the tree, so the
page cache serves all three. Prints seconds and the ratios (reference / native); the aim is zipfile
taking at least 1.5 times as long.
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

FILES = int(os.environ.get("BENCH_FILES", "20000"))
TOTAL_MIB = int(os.environ.get("BENCH_MIB", "500"))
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


def main():
    import _zz_testkit as kit

    work = tempfile.mkdtemp(prefix="zz-bench-pack-")
    try:
        root = os.path.join(work, "ctx")
        os.mkdir(root)
        generate(root)
        warm(root)
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(root) for n in ns)
        print(f"tree: {FILES} files, {size / 2**20:.0f} MiB")

        t = time.perf_counter()
        digest, artifact, _ = kit.pack_context(BINARY, "FROM x\n", context_dir=root)
        native = time.perf_counter() - t
        print(f"native collect + digest + zip: {native:.2f} s, artifact {len(artifact) / 2**20:.0f} MiB")
        del artifact

        t = time.perf_counter()
        with_zipfile(root, os.path.join(work, "zipfile.zip"))
        reference = time.perf_counter() - t
        print(f"zipfile deflate 6: {reference:.2f} s  ratio {reference / native:.2f}x")

        if shutil.which("zip"):
            t = time.perf_counter()
            subprocess.run(["zip", "-r", "-6", "-X", "-q", os.path.join(work, "cmd.zip"), "."], cwd=root, check=True)
            command = time.perf_counter() - t
            print(f"zip -r -6 -X -q: {command:.2f} s  ratio {command / native:.2f}x")
        else:
            print("zip: not installed")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
