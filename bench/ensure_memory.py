"""Peak memory of one ensure that uploads and builds a large incompressible context.

Starts the control-plane stand-in and moto's S3 and STS, writes a context of CONTEXT_MIB MiB of
random bytes (FILES files), then runs one ensure_image in a child process (through the test probe,
the entry point Sandbox.ensure_image calls) with the image absent: collect, hash, zip, upload,
create, wait. The child reports its peak resident set; the figure is that peak over the context's
size, with the child's resident set before the call for reference. The aim is at most 1.5: the
context is hashed and then moved into the zip entry by entry, and the zip is sent without a copy.

Run from the repository root with the build's modules on PYTHONPATH, as the tests are:
    PYTHONPATH=build/bindings/py:build/tests/python .venv/bin/python bench/ensure_memory.py
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

CONTEXT_MIB = int(os.environ.get("BENCH_MIB", "512"))
FILES = int(os.environ.get("BENCH_FILES", "16"))

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]

CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import _zz_testkit as kit
    from images_flow_support import BUCKET, DOCKERFILE
    from images_support import AARCH64, ROLE
    def rss_kib():
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])
    sandbox = kit.probe_sandbox("us-east-1")
    before = rss_kib()
    start = time.perf_counter()
    e = kit.ensure_image(sandbox, name_prefix="bench", binary=AARCH64, dockerfile=DOCKERFILE, s3_bucket=BUCKET,
                         build_role_arn=ROLE, context_dir=sys.argv[1])
    took = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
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
        with tempfile.TemporaryDirectory(prefix="zz-ensure-bench-") as tmp:
            context = Path(tmp)
            write_context(context)
            started = time.perf_counter()
            out = subprocess.run([sys.executable, "-c", CHILD, str(context)], env=env, capture_output=True,
                                 text=True, timeout=1800)
            wall = time.perf_counter() - started
        if out.returncode != 0:
            sys.exit(f"the child failed ({out.returncode}): {out.stderr}")
        figures = json.loads(out.stdout)
        context_kib = CONTEXT_MIB * 1024
        print(f"context: {CONTEXT_MIB} MiB in {FILES} incompressible files")
        print(f"child before the call: {figures['before_kib'] / 1024:.1f} MiB resident")
        print(f"child peak: {figures['peak_kib'] / 1024:.1f} MiB resident; ensure took {figures['seconds']:.1f} s "
              f"({wall:.1f} s with the child's start), uploaded={figures['uploaded']}")
        print(f"peak RSS / context size: {figures['peak_kib'] / context_kib:.2f} (aim <= 1.5)")
    finally:
        fake.stop()
        moto.stop()


if __name__ == "__main__":
    main()
