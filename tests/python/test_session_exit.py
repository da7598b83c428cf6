"""A program ends or cancels while session calls are in flight: the request road's deadline race,
the mint lock and the bootstrap wait all run on the runtime. Each shape runs as a program of its
own, several times; every run must exit 0 with nothing on stderr."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from fakes.daemon import Script
from fakes.fixtures import VM_ID

RUNS = 8

PRELUDE = """
import asyncio, os, random, sys, threading, time
import zezoruzi
direct = zezoruzi.Session.direct(os.environ["ZZ_DAEMON"], os.environ["ZZ_TOKEN"])
attached = zezoruzi.Session.attach(zezoruzi.Region.us_east_1(), os.environ["ZZ_VM"], os.environ["ZZ_PROXY"],
                                   os.environ["ZZ_TOKEN"], request_timeout=5)
"""


def run_many(body: str, runs: int, env: dict, timeout: float = 120) -> None:
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: subprocess.run([sys.executable, "-c", source], capture_output=True,
                                                         text=True, timeout=timeout, env=env), range(runs)))
    for i, proc in enumerate(results):
        assert proc.returncode == 0 and proc.stderr == "", (
            f"run {i}: exit status {proc.returncode}, stderr:\n{proc.stderr[-3000:]}")


@pytest.fixture
def env(control_plane, daemon, proxied_vm):
    control_plane.latency = 0.01
    return dict(os.environ, ZZ_DAEMON=daemon.url, ZZ_TOKEN=daemon.agent_token, ZZ_VM=VM_ID,
                ZZ_PROXY=proxied_vm.endpoint)


SHAPES = [
    ("a daemon thread inside the bootstrap wait at exit", """
        threading.Thread(target=lambda: direct.wait_until_ready(timeout=60), daemon=True).start()
        time.sleep(0.2)
     """),
    ("daemon threads minting and listing through the proxy at exit", """
        def loop():
            while True:
                attached.procs()
        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
     """),
    ("awaited calls gathered, one left waiting when the loop ends", """
        async def main():
            got = await asyncio.gather(*(attached.health_async() for _ in range(10)), direct.procs_async())
            assert all(h.version == "0.9.0-fake" for h in got[:10])
            asyncio.ensure_future(direct.wait_until_ready_async(timeout=60))
            await asyncio.sleep(0.05)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_with_session_calls_in_flight(env, daemon, name, body):
    daemon.unbootstrapped_probes = 10_000 if "bootstrap" in name or "waiting" in name else 0
    run_many(body, RUNS, env)


def test_cancelling_session_calls_at_random_moments_never_crashes(env, daemon):
    daemon.script("/v1/procs", *[Script(status=200, body=b'{"procs":[]}', stall_before_head=0.002)] * 100)
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            answered = cancelled = 0
            for _ in range(400):
                call = random.choice([attached.health_async, attached.procs_async, direct.health_async,
                                      lambda: attached.connect_headers_async(8080)])
                try:
                    await asyncio.wait_for(call(), random.choice([0.0005, 0.001, 0.002, 0.004, 0.008, 0.05, 0.5]))
                except asyncio.TimeoutError:
                    cancelled += 1
                else:
                    answered += 1
            assert answered > 0 and cancelled > 0, (answered, cancelled)
            print("ok")
        asyncio.run(main())
    """
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=3) as pool:
        futures = [pool.submit(subprocess.run, [sys.executable, "-c", source], capture_output=True, text=True,
                               timeout=240, env=dict(env, SEED=str(seed))) for seed in range(3)]
    for seed, future in enumerate(futures):
        proc = future.result()
        assert proc.returncode == 0 and proc.stderr == "" and proc.stdout == "ok\n", (
            f"seed {seed}: exit status {proc.returncode}, stdout {proc.stdout!r}, stderr:\n{proc.stderr[-3000:]}")
