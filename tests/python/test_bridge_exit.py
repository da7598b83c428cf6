"""A program ends while daemon threads await the library on event loops of their own. The interpreter
ends such a thread, while it finalizes, the moment the thread takes the interpreter lock back, with a
forced unwind through whatever native frames it is in: nothing on that unwind may touch a Python
object, since the exiting thread is collecting garbage meanwhile. Each shape runs as a program of its
own, many times; every run must exit 0 with nothing on stderr."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 40

PRELUDE = """
import asyncio, os, random, sys, threading, time
import zezoruzi
region = zezoruzi.Region.us_east_1()
direct_http = zezoruzi.Session.direct("http://127.0.0.1:1", "t")

def spin(once):
    while True:
        try:
            asyncio.run(once())
        except Exception:
            pass

def spinning(once, threads=8):
    for _ in range(threads):
        threading.Thread(target=spin, args=(once,), daemon=True).start()
    time.sleep(random.uniform(0.05, 0.5))
"""

# Signed with fixed credentials and no network: the token is minted locally.
CREDENTIALS = dict(AWS_ACCESS_KEY_ID="AKIDEXAMPLE", AWS_SECRET_ACCESS_KEY="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                   AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/nonexistent",
                   AWS_SHARED_CREDENTIALS_FILE="/nonexistent")


def run_many(body: str, runs: int = RUNS, env: dict | None = None) -> None:
    source = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ, PYTHONFAULTHANDLER="1", **CREDENTIALS, **(env or {}))
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda _: subprocess.run([sys.executable, "-c", source], capture_output=True,
                                                         text=True, timeout=120, env=env), range(runs)))
    bad = [(i, p.returncode, p.stderr[-2000:]) for i, p in enumerate(results) if p.returncode != 0 or p.stderr]
    assert not bad, f"{len(bad)} of {runs} runs ended badly; the first: {bad[0]}"


SHAPES = [
    ("minting a token", """
        async def once():
            await zezoruzi.mint_bedrock_token_async(region, ttl_seconds=60)
        spinning(once)
     """),
    ("starting and stopping a port forward", """
        async def once():
            forward = await direct_http.port_forward_async(8080)
            await forward.stop_async()
        spinning(once)
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_while_daemon_threads_await_the_library(name, body):
    run_many(body)


def test_a_native_frame_ended_with_its_thread_at_exit_leaves_its_references():
    # A daemon thread holds, in a native frame, the only reference to an object with a finalizer
    # while it sleeps in Python. The exiting thread's last collection takes a while (garbage with a
    # finalizer that sleeps), so the daemon wakes during it and is ended on the spot: had the
    # unwind released the reference, that finalizer would run with no interpreter lock held.
    body = """
        import functools, gc
        import _zz_testkit as kit
        class Loud:
            def __del__(self, write=os.write):
                write(2, b"released without the interpreter lock\\n")
        class SlowToFinalize:
            def __del__(self, sleep=time.sleep):
                sleep(0.5)
        gc.disable()  # the cycle waits for the collection at exit
        slow = SlowToFinalize()
        slow.cycle = slow
        del slow
        threading.Thread(target=kit.hold_while_calling, args=(Loud, functools.partial(time.sleep, 0.3)),
                         daemon=True).start()
        time.sleep(0.1)
    """
    run_many(body, runs=6)
