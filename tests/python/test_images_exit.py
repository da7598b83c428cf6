"""A program ends or cancels while image flows are in flight on the runtime: the ensure flow's pool
preparation and its waits, a build detached by a cancelled twin. Every run must exit 0 with
nothing on stderr."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from images_flow_support import wire_images

RUNS = 4
HERE = Path(__file__).parent

PRELUDE = f"""
import asyncio, sys, threading, time
sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent)!r}]
import _zz_testkit as kit
from images_flow_support import BUCKET, DOCKERFILE
from images_support import AARCH64, ROLE
sandbox = kit.probe_sandbox("us-east-1")
ENSURE = dict(name_prefix="web", binary=AARCH64, dockerfile=DOCKERFILE, s3_bucket=BUCKET, build_role_arn=ROLE)
"""

SHAPES = [
    ("a daemon thread inside an ensure at exit", """
        threading.Thread(target=lambda: kit.ensure_image(sandbox, **ENSURE), daemon=True).start()
        time.sleep(0.15)
     """),
    ("a cancelled ensure twin left running when the loop ends", """
        async def main():
            task = asyncio.ensure_future(kit.ensure_image_async(sandbox, **ENSURE))
            await asyncio.sleep(0.1)
            task.cancel()
            others = [asyncio.ensure_future(kit.managed_base_versions_async(sandbox, "al2023-1")) for _ in range(5)]
            for t in others:
                try:
                    await t
                except Exception:
                    pass
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("body", [b for _, b in SHAPES], ids=[n for n, _ in SHAPES])
def test_exit_with_image_flows_in_flight(control_plane, moto, body):
    wire_images(control_plane, moto)
    control_plane.latency = 0.05
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: subprocess.run([sys.executable, "-c", source], capture_output=True,
                                                         text=True, timeout=120, env=dict(os.environ)),
                                range(RUNS)))
    for i, proc in enumerate(results):
        assert proc.returncode == 0 and proc.stderr == "", (
            f"run {i}: exit status {proc.returncode}, stderr:\n{proc.stderr[-3000:]}")
