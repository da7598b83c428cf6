"""A program ends or cancels while preflight listings and name imports are in flight. Each shape runs
as a program of its own, several times; every run must exit 0 with nothing on stderr."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from fakes.control_plane import delay

RUNS = 6

PRELUDE = """
import asyncio, os, random, sys, threading, time
import zezoruzi
region = zezoruzi.Region.us_east_1()
registry = zezoruzi.NameRegistry(os.environ["ZZ_STATE"])
session = zezoruzi.Session.direct(os.environ["ZZ_DAEMON"], os.environ["ZZ_TOKEN"])
def record(name):
    return zezoruzi.NameRecord(name, "mvm-1", os.environ["ZZ_DAEMON"], os.environ["ZZ_TOKEN"], region)
"""


def run(body: str, env: dict, runs: int = RUNS, workers: int = 4) -> None:
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(lambda seed: subprocess.run([sys.executable, "-c", source], capture_output=True,
                                                            text=True, timeout=180,
                                                            env=dict(env, SEED=str(seed))), range(runs)))
    for i, proc in enumerate(results):
        assert proc.returncode == 0 and proc.stderr == "", (
            f"run {i}: exit status {proc.returncode}, stderr:\n{proc.stderr[-3000:]}")


@pytest.fixture
def env(control_plane, daemon, tmp_path):
    return dict(os.environ, ZZ_DAEMON=daemon.url, ZZ_TOKEN=daemon.agent_token, ZZ_STATE=str(tmp_path / "state"))


SHAPES = [
    ("a daemon thread inside a blocking preflight at exit", """
        threading.Thread(target=lambda: zezoruzi.preflight(region), daemon=True).start()
        time.sleep(0.1)
     """),
    ("awaited preflights and imports gathered, one left waiting when the loop ends", """
        async def main():
            reports = await asyncio.gather(*(zezoruzi.preflight_async(region) for _ in range(4)),
                                           registry.import_record_async(record("a" + os.environ["SEED"]), session))
            assert all(r.check("region").ok for r in reports[:4])
            asyncio.ensure_future(zezoruzi.preflight_async(region))
            await asyncio.sleep(0.05)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_with_calls_in_flight(env, control_plane, name, body):
    control_plane.script("ListManagedZizorirImages", delay(2.0), times=100)
    run(body, env)


def test_cancelling_preflights_and_imports_at_random_moments_never_crashes(env, control_plane):
    control_plane.latency = 0.002
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            answered = cancelled = 0
            for i in range(150):
                call = random.choice([lambda: zezoruzi.preflight_async(region),
                                      lambda: registry.import_record_async(record(f"n{i % 7}"), session)])
                try:
                    await asyncio.wait_for(call(), random.choice([0.0005, 0.002, 0.008, 0.05, 2.0]))
                except asyncio.TimeoutError:
                    cancelled += 1
                else:
                    answered += 1
            assert answered > 0 and cancelled > 0, (answered, cancelled)
            assert all(r.zizorir_id == "mvm-1" for r in registry.list())
        asyncio.run(main())
    """
    run(body, env, runs=3, workers=3)
