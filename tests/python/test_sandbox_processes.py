"""A sandbox across processes: a VM detached in one process and adopted in another, the warning a
dropped live sandbox writes (exactly once, and never after terminate, detach or adopt), and
programs that end while a launch or its wait is in flight (exit status 0, clean stderr)."""

import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import zezoruzi
from fakes.control_plane import ACCOUNT

REGION = zezoruzi.Region.us_east_1()
IMAGE = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base"

PRELUDE = f"""
import asyncio, json, os, sys, threading, time
import zezoruzi
REGION = zezoruzi.Region.us_east_1()
IMAGE = {IMAGE!r}
"""


def child(body: str, env=None, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


def test_a_detached_vm_is_adopted_in_another_process_that_runs_a_command_and_ends_it(control_plane):
    sandbox = zezoruzi.Sandbox(REGION)
    sandbox.run(image_identifier=IMAGE)
    record = sandbox.detach().to_dict()
    proc = child("""
        record = json.loads(os.environ["ZZ_RECORD"])
        sandbox = zezoruzi.Sandbox.adopt(zezoruzi.Region.parse(record["region"]), record["zizorir_id"],
                                         record["endpoint"], record["agent_token"], port=record["port"])
        print(sandbox.session.run_sync(["echo", "from the adopter"]).stdout, end="")
        print(sandbox.terminate().terminate_accepted)
    """, {"ZZ_RECORD": json.dumps(record)})
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, "", "from the adopter\nTrue\n")
    assert control_plane.vms.only().stopped.wait(10)
    assert len(control_plane.calls("TerminateZizorir")) == 1


DROPS = [
    ("dropped while RUNNING", "sandbox.run(image_identifier=IMAGE)", 1),
    ("dropped after wait=False", "sandbox.run(image_identifier=IMAGE, wait=False)", 1),
    ("terminated", "sandbox.run(image_identifier=IMAGE); sandbox.terminate()", 0),
    ("detached", "sandbox.run(image_identifier=IMAGE); sandbox.detach()", 0),
    ("never launched", "pass", 0),
    ("a session outlives its sandbox object", "s = sandbox.run(image_identifier=IMAGE); del sandbox", 1),
]


@pytest.mark.parametrize("name, body, warnings", DROPS, ids=[d[0] for d in DROPS])
def test_a_dropped_live_sandbox_warns_exactly_once(control_plane, name, body, warnings):
    proc = child(f"""
        sandbox = zezoruzi.Sandbox(REGION)
        {body}
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == warnings, proc.stderr
    if warnings:
        vm_id = control_plane.vms.only().vm_id
        assert lines[0].startswith(f"warning: the Sandbox for zizorir {vm_id} was dropped in ")
        assert f"`kestrun terminate {vm_id}`." in lines[0]


def test_an_adopted_sandbox_never_warns_when_dropped(control_plane):
    sandbox = zezoruzi.Sandbox(REGION)
    sandbox.run(image_identifier=IMAGE)
    d = sandbox.detach()
    proc = child("""
        adopted = zezoruzi.Sandbox.adopt(REGION, *sys.argv[1:4])
        assert adopted.lifecycle == "RUNNING"
    """.replace("sys.argv[1:4]", repr([d.zizorir_id, d.endpoint, d.agent_token])))
    assert (proc.returncode, proc.stderr) == (0, "")
    zezoruzi.Sandbox.adopt(REGION, d.zizorir_id, d.endpoint, d.agent_token).terminate()


EXITS = [
    ("a daemon thread inside run's wait", """
        sandbox = zezoruzi.Sandbox(REGION)
        threading.Thread(target=lambda: sandbox.run(image_identifier=IMAGE), daemon=True).start()
        time.sleep(0.3)
     """),
    ("a daemon thread inside wait_until_running", """
        sandbox = zezoruzi.Sandbox(REGION)
        sandbox.run(image_identifier=IMAGE, wait=False)
        threading.Thread(target=sandbox.wait_until_running, daemon=True).start()
        time.sleep(0.3)
     """),
    ("run_async left running when the loop ends", """
        async def main():
            sandbox = await zezoruzi.Sandbox.create_async(REGION)
            asyncio.ensure_future(sandbox.run_async(image_identifier=IMAGE))
            await asyncio.sleep(0.3)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name, body", EXITS, ids=[e[0] for e in EXITS])
def test_the_program_ends_cleanly_with_a_launch_in_flight(control_plane, name, body):
    control_plane.vms.pending_reads = 10_000
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: child(body), range(4)))
    for i, proc in enumerate(results):
        assert (proc.returncode, proc.stderr) == (0, ""), f"run {i}: {proc.returncode}\n{proc.stderr[-3000:]}"
    assert len(control_plane.calls("RunZizorir")) == 4


def test_a_registered_vm_is_adopted_by_name_in_another_process(control_plane, tmp_path):
    sandbox = zezoruzi.Sandbox(REGION)
    sandbox.run(image_identifier=IMAGE)
    d = sandbox.detach()
    registry = zezoruzi.NameRegistry(tmp_path / "state")
    record = zezoruzi.NameRecord("box", d.zizorir_id, d.endpoint, d.agent_token, REGION)
    registry.put(record)
    proc = child("""
        registry = zezoruzi.NameRegistry(sys.argv[1])
        sandbox = zezoruzi.Sandbox.from_name(REGION, "box", registry)
        assert (sandbox.adopted, sandbox.zizorir_id) == (True, sys.argv[2])
        print(sandbox.session.run_sync(["echo", "named"]).stdout, end="")
        print(sandbox.terminate().terminate_accepted)
    """.replace("sys.argv[1]", repr(str(tmp_path / "state"))).replace("sys.argv[2]", repr(d.zizorir_id)))
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, "", "named\nTrue\n")
    assert control_plane.vms.only().stopped.wait(10)


def test_from_name_refusals_come_before_any_call(control_plane, tmp_path):
    registry = zezoruzi.NameRegistry(tmp_path / "state")
    with pytest.raises(zezoruzi.PreconditionError, match=r'no VM is named "box" in .*; register one first'):
        zezoruzi.Sandbox.from_name(REGION, "box", registry)
    registry.put(zezoruzi.NameRecord("box", "mvm-1", "https://127.0.0.1:1", "token", zezoruzi.Region.parse("eu-west-1")))
    with pytest.raises(zezoruzi.InvalidArgError, match='"box" was registered in eu-west-1, not us-east-1'):
        zezoruzi.Sandbox.from_name(REGION, "box", registry)
    with pytest.raises(TypeError, match="registry"):
        zezoruzi.Sandbox.from_name(REGION, "box", str(tmp_path))
    assert control_plane.calls() == []
