"""AgentVm against the control-plane stand-in: construction and adoption refusals before any call,
the launch as the recorded RunZizorir shows it, the lifecycle, the context managers, and the lock
shared with its sandbox and sessions. Blocking and awaited."""

import asyncio
import json
import threading
import time

import pytest

import zezoruzi as z
from agents_support import CLAUDE, CODEX, IMAGE, REGION, agent_vm, launched
from fakes.control_plane import delay

NO_AGENT = "no agent named. An agent VM installs at least one of: claude-code, codex."
TWICE = ("the agent claude-code is named twice; one row per agent, because a second row would be a second model "
         "for the same CLI.")


def run_body(control_plane):
    return control_plane.vms.run_bodies[-1]


# ---- construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("agents, text", [
    ([], NO_AGENT),
    ([CLAUDE, z.AgentSpec("claude-code", model="other")], TWICE),
    ([CLAUDE, CODEX, CLAUDE], TWICE),
])
def test_row_refusals_come_before_any_call(control_plane, tmp_path, agents, text):
    for make in (lambda: z.AgentVm(REGION, agents),
                 lambda: z.AgentVm.adopt(REGION, "mvm-1", "https://127.0.0.1:1", "token", agents),
                 lambda: z.AgentVm.from_name(REGION, "dev", z.NameRegistry(tmp_path), agents),
                 lambda: asyncio.run(z.AgentVm.create_async(REGION, agents))):
        with pytest.raises(z.InvalidArgError) as e:
            make()
        assert str(e.value) == text
    assert control_plane.calls() == []


def test_a_new_agent_vm(control_plane):
    vm = z.AgentVm(REGION, [CODEX, CLAUDE])
    assert repr(vm) == 'AgentVm(agents=["codex", "claude-code"], lifecycle=PENDING, zizorir_id=None)'
    assert [s.agent for s in vm.agents] == ["claude-code", "codex"]
    assert vm.region == REGION and vm.session is None
    assert vm.sandbox.lifecycle == "PENDING"
    assert [s.agent for s in z.AgentVm(REGION).agents] == ["claude-code"]
    with pytest.raises(TypeError, match="agents"):
        z.AgentVm(REGION, "codex")
    with pytest.raises(TypeError, match="region"):
        z.AgentVm("us-east-1")
    assert control_plane.calls() == []


# ---- launch ------------------------------------------------------------------------------------

def test_launch_with_defaults(control_plane):
    vm, session, fake = launched(control_plane, [CODEX, CLAUDE])
    body = run_body(control_plane)
    assert body["imageIdentifier"] == IMAGE
    assert body["egressNetworkConnectors"] == [
        "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS"]
    assert body["ingressNetworkConnectors"] == [
        "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:ALL_INGRESS"]
    assert body["idlePolicy"] == {"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 600,
                                  "autoResumeEnabled": False}
    assert body["maximumDurationInSeconds"] == 3600
    assert body["clientToken"].startswith("run-agent-vm-claude-code-codex-")
    payload = json.loads(body["runHookPayload"])
    assert list(payload) == ["agent_token"]  # no identity seeds, no deny-egress variables
    assert repr(vm) == f'AgentVm(agents=["codex", "claude-code"], lifecycle=RUNNING, zizorir_id=Some("{fake.vm_id}"))'
    assert session.endpoint == vm.session.endpoint == vm.sandbox.session.endpoint
    assert session.run_sync(["true"]).exit_code == 0
    assert "agent_token" not in repr(vm) and payload["agent_token"] not in repr(vm)


def test_launch_with_every_keyword(control_plane):
    west = "arn:aws:lambda:us-east-1:123456789012:network-connector:vpc-a"
    vm = agent_vm(control_plane)
    vm.launch(image_identifier=IMAGE, execution_role_arn="arn:aws:iam::123456789012:role/exec",
              agent_token="a" * 64, client_token="ct-1", max_idle_sec=120, suspended_sec=300, auto_resume=True,
              max_duration_sec=7200, image_version="3", egress_network_connectors=[west], log_group="/agents",
              log_stream="s", launch_env={"A": "1"}, shell=True, ready_timeout=60.0)
    body = run_body(control_plane)
    assert body["egressNetworkConnectors"] == [west]
    assert body["clientToken"] == "ct-1" and body["imageVersion"] == "3"
    assert body["idlePolicy"] == {"maxIdleDurationSeconds": 120, "suspendedDurationSeconds": 300,
                                  "autoResumeEnabled": True}
    assert body["maximumDurationInSeconds"] == 7200
    assert body["executionRoleArn"] == "arn:aws:iam::123456789012:role/exec"
    assert json.loads(body["runHookPayload"]) == {"agent_token": "a" * 64, "env": {"A": "1"}}
    assert sorted(c.rsplit(":", 1)[1] for c in body["ingressNetworkConnectors"]) == ["HTTP_INGRESS", "SHELL_INGRESS"]
    assert "/agents" in json.dumps(body)
    vm.terminate()


def test_an_empty_connector_list_means_the_managed_egress(control_plane):
    vm, _, _ = launched(control_plane, egress_network_connectors=[])
    assert run_body(control_plane)["egressNetworkConnectors"][0].endswith("INTERNET_EGRESS")
    assert run_body(control_plane)["clientToken"].startswith("run-agent-vm-claude-code-")
    vm.terminate()


@pytest.mark.parametrize("kwargs, text", [
    (dict(log_stream="s"), "log_stream names a stream inside log_group; pass log_group too"),
    (dict(disable_logging=True, log_group="g"), "disabling logging cannot be combined with log_group or log_stream"),
    (dict(disable_logging=True, log_stream="s"), "disabling logging cannot be combined"),
    (dict(ready_timeout=-1.0), "-1.0 seconds is not a duration"),
    (dict(ready_timeout=-1.0, log_stream="s"), "-1.0 seconds is not a duration"),
])
def test_launch_refusals_before_any_call(control_plane, kwargs, text):
    vm = agent_vm(control_plane)
    with pytest.raises(z.InvalidArgError, match=text):
        vm.launch(image_identifier=IMAGE, **kwargs)
    with pytest.raises(z.InvalidArgError, match=text):
        asyncio.run(vm.launch_async(image_identifier=IMAGE, **kwargs))
    assert control_plane.calls() == []
    with pytest.raises(TypeError, match="shell"):
        vm.launch(image_identifier=IMAGE, shell="yes")


def test_disable_logging_alone_launches(control_plane):
    vm, _, _ = launched(control_plane, disable_logging=True)
    vm.terminate()


def test_a_second_launch_and_a_launch_after_adopt_are_refused_without_a_call(control_plane):
    vm, _, fake = launched(control_plane)
    before = len(control_plane.calls())
    with pytest.raises(z.InvalidArgError, match="already launched a VM"):
        vm.launch(image_identifier=IMAGE)
    adopted = z.AgentVm.adopt(REGION, fake.vm_id, fake.proxy.endpoint, fake.payload["agent_token"], [CLAUDE])
    assert adopted.session is not None and adopted.session.run_sync(["true"]).exit_code == 0
    after_adopt = len(control_plane.calls())
    with pytest.raises(z.InvalidArgError, match="already launched a VM"):
        adopted.launch(image_identifier=IMAGE)
    assert len(control_plane.calls()) == after_adopt > before
    adopted.detach()
    vm.terminate()


def test_launch_awaited_and_torn_down_by_async_with(control_plane):
    control_plane.vms.agent_mode = True

    async def main():
        async with await z.AgentVm.create_async(REGION, [CODEX]) as vm:
            session = await vm.launch_async(image_identifier=IMAGE)
            assert (await session.run_sync_async(["true"])).exit_code == 0
            return vm

    vm = asyncio.run(main())
    assert control_plane.calls("TerminateZizorir") and vm.session is None


def test_cancelling_launch_async_still_launches(control_plane):
    control_plane.vms.agent_mode = True
    control_plane.script("RunZizorir", delay(0.5))
    vm = z.AgentVm(REGION)

    async def main():
        task = asyncio.ensure_future(vm.launch_async(image_identifier=IMAGE))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    deadline = time.time() + 20
    while vm.sandbox.lifecycle != "RUNNING" and time.time() < deadline:
        time.sleep(0.05)
    assert vm.session is not None
    report = vm.terminate()
    assert report.terminate_accepted


def test_repr_session_and_detach_from_another_thread_wait_for_a_running_launch(control_plane):
    control_plane.vms.agent_mode = True
    control_plane.vms.pending_reads = 2  # the launch polls a few seconds while holding the lock
    vm = z.AgentVm(REGION)
    seen = {}
    launching = threading.Thread(target=lambda: seen.setdefault("session", vm.launch(image_identifier=IMAGE)))
    launching.start()
    control_plane.wait_for("RunZizorir", 1)
    assert "lifecycle=RUNNING" in repr(vm)  # waited for the launch to answer
    launching.join()
    assert seen["session"] is not None and vm.session is not None
    vm.terminate()


# ---- detach, terminate, with-blocks -----------------------------------------------------------

def test_detach_hands_the_vm_to_an_adopter(control_plane):
    vm, _, fake = launched(control_plane, [CODEX])
    record = vm.detach()
    assert vm.session is None
    with pytest.raises(z.PreconditionError):
        vm.detach()
    adopted = asyncio.run(z.AgentVm.adopt_async(REGION, record.zizorir_id, record.endpoint, record.agent_token,
                                                [CODEX]))
    assert [s.agent for s in adopted.agents] == ["codex"] and "agent_token" not in repr(adopted)
    assert adopted.session.run_sync(["true"]).exit_code == 0
    adopted.terminate()


def test_adopt_by_name(control_plane, tmp_path):
    vm, _, fake = launched(control_plane)
    registry = z.NameRegistry(tmp_path)
    registry.register("dev", vm.sandbox)
    adopted = z.AgentVm.from_name(REGION, "dev", registry, [CLAUDE])
    assert repr(adopted).endswith(f'zizorir_id=Some("{fake.vm_id}"))')
    with pytest.raises(z.PreconditionError, match="no VM is named"):
        z.AgentVm.from_name(REGION, "nobody", registry)
    adopted2 = asyncio.run(z.AgentVm.from_name_async(REGION, "dev", registry, [CLAUDE]))
    assert adopted2.session is not None
    vm.terminate()


def test_terminate_reports_and_refuses_bad_keywords_first(control_plane):
    vm, _, _ = launched(control_plane)
    with pytest.raises(z.InvalidArgError, match="is not a duration"):
        vm.terminate(delete_backoff=-1.0)
    assert not control_plane.calls("TerminateZizorir")
    report = vm.terminate(wait_for_terminated=30)
    assert report.terminate_accepted and vm.session is None
    assert "TERMINATED" in repr(vm)


def test_terminate_awaited(control_plane):
    vm, _, _ = launched(control_plane)
    report = asyncio.run(vm.terminate_async(wait_for_terminated=True))
    assert report.terminate_accepted and vm.sandbox.lifecycle == "TERMINATED"


def test_a_with_block_tears_down_and_lets_the_exception_through(control_plane):
    control_plane.vms.agent_mode = True
    with pytest.raises(KeyError):
        with z.AgentVm(REGION) as vm:
            vm.launch(image_identifier=IMAGE)
            raise KeyError("inside")
    assert control_plane.calls("TerminateZizorir") and vm.session is None
    assert vm.__exit__(None, None, None) is False
