"""Peak memory of one ensure that uploads and builds a large incompressible context.

Starts the control-plane stand-in and moto's S3 and STS, writes a context of CONTEXT_MIB MiB of
random bytes (FILES files), then runs ROUNDS ensure_image calls, each in a fresh child process
(through the test probe, the entry point Sandbox.ensure_image calls) with its image absent (a new
name prefix each round): collect, hash, zip, upload, create, wait. Each child reports its peak
resident set; the figure is the median peak over the context's size, with the child's resident set
before the call for reference. The aim is at most 1.2: each file is read once, hashed and compressed
into the artifact as it is read, and the artifact is sent from its buffer without a copy. Exits 1
when the median misses it.

Run from the repository root with the build's modules on PYTHONPATH, as the tests are:
    PYTHONPATH=build/bindings/py:build/tests/python .venv/bin/python bench/ensure_memory.py
"""
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

CONTEXT_MIB = int(os.environ.get("BENCH_MIB", "512"))
FILES = int(os.environ.get("BENCH_FILES", "16"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
AIM = 1.2

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]

CHILD = textwrap.dedent("""
    import json, sys, time
    import _zz_testkit as kit
    from images_flow_support import BUCKET, DOCKERFILE
    from images_support import AARCH64, ROLE
    def status_kib(field):
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith(field + ":")).split()[1])
    def rss_kib():
        return status_kib("VmRSS")
    sandbox = kit.probe_sandbox("us-east-1")
    before = rss_kib()
    start = time.perf_counter()
    e = kit.ensure_image(sandbox, name_prefix=sys.argv[2], binary=AARCH64, dockerfile=DOCKERFILE, s3_bucket=BUCKET,
                         build_role_arn=ROLE, context_dir=sys.argv[1])
    took = time.perf_counter() - start
    # The high-water mark of this process's own memory. getrusage's maxrss would not do: it keeps what
    # the forked parent (which holds moto's stored objects) had before the exec.
    peak = status_kib("VmHWM")
    print(json.dumps({"before_kib": before, "peak_kib": peak, "seconds": took, "uploaded": e.uploaded}))
""")


def write_context(root: Path) -> None:
    per_file = CONTEXT_MIB * 1024 * 1024 // FILES
    for k in range(FILES):
        with open(root / f"blob{k:03}.bin", "wb") as f:
            for _ in range(per_file // (1 << 20)):
                f.write(os.urandom(1 << 20))


def main() -> None:
    import json
    import logging

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # moto's request lines

    from fakes.control_plane import DEFAULT_KEYS, ControlPlaneFake
    from moto.server import ThreadedMotoServer

    from images_flow_support import wire_images

    moto = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    moto.start()
    host, port = moto.get_host_and_port()
    moto_url = f"http://{host}:{port}"
    fake = ControlPlaneFake().start()
    try:
        wire_images(fake, moto_url)
        key = "AKIDZZFAKE000000001"
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=DEFAULT_KEYS[key].secret,
                   AWS_ENDPOINT_URL_LAMBDA=fake.url, AWS_CA_BUNDLE=fake.ca_path, AWS_ENDPOINT_URL_S3=moto_url,
                   AWS_ENDPOINT_URL_STS=moto_url, AWS_EC2_METADATA_DISABLED="true",
                   PYTHONPATH=os.pathsep.join(sys.path))
        ratios = []
        with tempfile.TemporaryDirectory(prefix="zz-ensure-bench-") as tmp:
            context = Path(tmp)
            write_context(context)
            print(f"context: {CONTEXT_MIB} MiB in {FILES} incompressible files")
            for r in range(max(ROUNDS, 5)):
                started = time.perf_counter()
                out = subprocess.run([sys.executable, "-c", CHILD, str(context), f"bench{r}"], env=env,
                                     capture_output=True, text=True, timeout=1800)
                wall = time.perf_counter() - started
                if out.returncode != 0:
                    sys.exit(f"the child failed ({out.returncode}): {out.stderr}")
                figures = json.loads(out.stdout)
                ratio = figures["peak_kib"] / (CONTEXT_MIB * 1024)
                ratios.append(ratio)
                print(f"round {r + 1}: before the call {figures['before_kib'] / 1024:.1f} MiB, peak "
                      f"{figures['peak_kib'] / 1024:.1f} MiB = {ratio:.2f}x the context; ensure took "
                      f"{figures['seconds']:.1f} s ({wall:.1f} s with the child's start), "
                      f"uploaded={figures['uploaded']}")
        ratio = statistics.median(ratios)
        print(f"median peak RSS / context size: {ratio:.2f} (aim <= {AIM}) {'ok' if ratio <= AIM else 'MISSED'}")
        return 0 if ratio <= AIM else 1
    finally:
        fake.stop()
        moto.stop()


if __name__ == "__main__":
    sys.exit(main())
