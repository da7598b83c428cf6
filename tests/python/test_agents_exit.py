"""A program ends or cancels while agent work is in flight: prompts and installations on a daemon
thread, awaited ones left pending when the loop ends, storms of timed-out mints and prompts, and a
cancelled launch. Each shape runs as a program of its own, many times; every run must exit 0 with
nothing on stderr but the sandbox's drop warning, where a VM is left running."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import zezoruzi
from agents_support import IMAGE, explicit_token, launched

RUNS = 30
DROP_WARNING = "warning: the Sandbox for zizorir "

PRELUDE = """
import asyncio, os, random, sys, threading, time
import zezoruzi as z
REGION = z.Region.us_east_1()
AGENTS = [z.AgentSpec.claude_code(), z.AgentSpec.codex()]
vm = z.AgentVm.adopt(REGION, os.environ["ZZ_VM"], os.environ["ZZ_ENDPOINT"], os.environ["ZZ_TOKEN"], AGENTS)
token = z.mint_bedrock_token_with_credentials(REGION, access_key_id="AKIDEXAMPLE", secret_access_key="s",
                                              credentials_expires_at=time.time() + 3600)
"""


def check(results, stdout=""):
    for i, proc in enumerate(results):
        noise = [line for line in proc.stderr.splitlines() if not line.startswith(DROP_WARNING)]
        assert proc.returncode == 0 and noise == [], (
            f"run {i}: exit status {proc.returncode}, stderr:\n{proc.stderr[-3000:]}")
        assert proc.stdout == stdout, f"run {i}: stdout {proc.stdout!r}"


def run_many(body, runs, env, timeout=120, stdout=""):
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: subprocess.run([sys.executable, "-c", source], capture_output=True,
                                                         text=True, timeout=timeout, env=env), range(runs)))
    check(results, stdout)


@pytest.fixture
def env(control_plane):
    vm, session, fake = launched(control_plane, [zezoruzi.AgentSpec.claude_code(), zezoruzi.AgentSpec.codex()])
    vm.install_access(token=explicit_token())
    fake.daemon.agent.behave("claude", sleep=2)  # a prompt is still running when the program ends
    fake.daemon.agent.behave("chown", sleep=2)   # so is an installation
    yield dict(os.environ, ZZ_VM=fake.vm_id, ZZ_ENDPOINT=fake.proxy.endpoint, ZZ_TOKEN=fake.payload["agent_token"])
    vm.terminate()


SHAPES = [
    ("prompt_sync on a daemon thread at exit", """
        threading.Thread(target=lambda: vm.prompt_sync("claude-code", "t", timeout=30), daemon=True).start()
        time.sleep(0.3)
     """),
    ("install_access on a daemon thread at exit", """
        threading.Thread(target=lambda: vm.install_access(token=token), daemon=True).start()
        time.sleep(0.3)
     """),
    ("asyncio.run ends with prompt_sync_async and install_access_async pending", """
        async def main():
            asyncio.ensure_future(vm.prompt_sync_async("claude-code", "t", timeout=30))
            asyncio.ensure_future(vm.install_access_async(token=token))
            asyncio.ensure_future(z.install_agent_access_async(vm.session, AGENTS, token))
            await asyncio.sleep(0.3)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_with_agent_work_in_flight(env, name, body):
    run_many(body, RUNS, env)


def test_storms_of_timed_out_mints_and_prompts(env, control_plane):
    fake = control_plane.vms.only()
    fake.daemon.agent.behave("claude", sleep=0)
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            answered = cancelled = 0
            for i in range(1000):
                if i % 10 == 0:
                    call = vm.prompt_async("claude-code", "t", timeout_sec=5)
                    limit = random.choice([0.0005, 0.001, 0.002, 0.004, 0.05])
                else:
                    call = z.mint_bedrock_token_async(REGION, ttl_seconds=60)
                    limit = random.choice([0.0001, 0.0005, 0.001, 0.002, 0.05])
                try:
                    await asyncio.wait_for(call, limit)
                except asyncio.TimeoutError:
                    cancelled += 1
                else:
                    answered += 1
            assert cancelled > 0, (answered, cancelled)
            # The runtime is sound after the storm: an unhurried call of each kind answers.
            await z.mint_bedrock_token_async(REGION, ttl_seconds=60)
            await (await vm.prompt_async("claude-code", "t", timeout_sec=5)).wait_async(timeout=30)
            print("ok")
        asyncio.run(main())
    """
    source = PRELUDE + textwrap.dedent(body)
    with ThreadPoolExecutor(max_workers=3) as pool:
        futures = [pool.submit(subprocess.run, [sys.executable, "-c", source], capture_output=True, text=True,
                               timeout=300, env=dict(env, SEED=str(seed))) for seed in range(3)]
    check([f.result() for f in futures], stdout="ok\n")


def test_a_cancelled_launch_then_exit(control_plane, env):
    control_plane.vms.agent_mode = True
    body = f"""
        fresh = z.AgentVm(REGION)
        async def main():
            task = asyncio.ensure_future(fresh.launch_async(image_identifier={IMAGE!r}))
            await asyncio.sleep(random.choice([0.0, 0.01, 0.05, 0.2]))
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
        asyncio.run(main())
    """
    run_many(body, RUNS, env)
    for fake in list(control_plane.vms.vms.values()):
        fake.stop()
