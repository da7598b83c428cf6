"""A program ends or cancels while exec calls are in flight: starts, the one-second waits and the
twins all run on the runtime. Each shape runs as a program of its own, several times; every run
must exit 0 with nothing on stderr."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 6

PRELUDE = """
import asyncio, os, random, sys, threading, time
import zezoruzi
session = zezoruzi.Session.direct(os.environ["ZZ_DAEMON"], os.environ["ZZ_TOKEN"])
"""


def run_many(body: str, runs: int, env: dict, timeout: float = 120) -> None:
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda i: subprocess.run([sys.executable, "-c", source], capture_output=True,
                                                         text=True, timeout=timeout, env=dict(env, SEED=str(i))),
                                range(runs)))
    for i, proc in enumerate(results):
        assert proc.returncode == 0 and proc.stderr == "", (
            f"run {i}: exit status {proc.returncode}, stderr:\n{proc.stderr[-3000:]}")


@pytest.fixture
def env(daemon):
    return dict(os.environ, ZZ_DAEMON=daemon.url, ZZ_TOKEN=daemon.agent_token)


SHAPES = [
    ("daemon threads inside run_sync waits at exit", """
        for _ in range(3):
            threading.Thread(target=lambda: session.run_sync(["sleep", "30"], timeout=60), daemon=True).start()
        time.sleep(0.3)
     """),
    ("a handle's wait left pending when the loop ends", """
        async def main():
            h = await session.run_async(["sleep", "30"])
            asyncio.ensure_future(h.wait_and_ack_async(60))
            asyncio.ensure_future(session.run_sync_async(["sleep", "30"], timeout=60))
            await asyncio.sleep(0.3)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_with_exec_calls_in_flight(env, name, body):
    run_many(body, RUNS, env)


def test_cancelling_exec_calls_at_random_moments_never_crashes(env):
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            h = await session.run_async(["sh", "-c", "cat >/dev/null"], stdin=True)
            answered = cancelled = 0
            for _ in range(150):
                call = random.choice([h.poll_async, lambda: h.wait_async(0.5), lambda: h.write_stdin_async(b"x"),
                                      lambda: session.run_sync_async(["true"])])
                try:
                    await asyncio.wait_for(call(), random.choice([0.0005, 0.002, 0.008, 0.05, 10.0]))
                except asyncio.TimeoutError:
                    cancelled += 1
                except zezoruzi.TimeoutError:
                    answered += 1
                else:
                    answered += 1
            assert answered > 0 and cancelled > 0, (answered, cancelled)
            await h.close_stdin_async()
            print("ok")
        asyncio.run(main())
    """
    run_many(body, 3, env, timeout=240)
