"""Sandbox against the control-plane stand-in, whose RunZizorir starts a daemon stand-in behind an
endpoint proxy of its own: launch blocking and awaited, the waits, deaths, guards, suspend and
resume reaching the new endpoint, teardown and its report, the context managers."""

import asyncio
import json
import time

import pytest

import zezoruzi
from fakes.control_plane import ACCOUNT, delay, refuse

REGION = zezoruzi.Region.us_east_1()
IMAGE = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base"


def ops(fake, name=None):
    return [r.operation for r in fake.calls(name)]


def launched(control_plane, **kwargs):
    sandbox = zezoruzi.Sandbox(REGION)
    return sandbox, sandbox.run(image_identifier=IMAGE, **kwargs)


# ---- before a launch ---------------------------------------------------------------------------

def test_a_new_sandbox_has_no_vm_and_sends_nothing(control_plane):
    sandbox = zezoruzi.Sandbox(REGION)
    assert (sandbox.lifecycle, sandbox.bootstrap_count) == ("PENDING", 0)
    assert not any([sandbox.token_installed, sandbox.image_exists, sandbox.was_terminated, sandbox.adopted,
                    sandbox.is_detached])
    assert [sandbox.zizorir_id, sandbox.endpoint, sandbox.launch_image_arn, sandbox.state_reason,
            sandbox.suspended_window_seconds, sandbox.tunnel_identity, sandbox.session, sandbox.image] == [None] * 8
    assert repr(sandbox) == 'Sandbox(lifecycle="PENDING", zizorir_id=None, bootstrap_count=0)'
    assert control_plane.calls() == []


@pytest.mark.parametrize("call, kind, text", [
    (lambda s: s.run(), zezoruzi.PreconditionError, "no image to launch"),
    (lambda s: s.run(image_identifier=IMAGE, client_token="ct"), zezoruzi.InvalidArgError, "explicit agent_token"),
    (lambda s: s.run(image_identifier=IMAGE, client_token="ct", agent_token="t", identity=True),
     zezoruzi.InvalidArgError, "identity=false"),
    (lambda s: s.run(image_identifier=IMAGE, disable_logging=True, log_group="g"), zezoruzi.InvalidArgError,
     "disabling logging cannot be combined"),
    (lambda s: s.run(image_identifier=IMAGE, ready_timeout=-1.0), zezoruzi.InvalidArgError, "is not a duration"),
    (lambda s: s.wait_until_running(), zezoruzi.PreconditionError, "nothing to wait_until_running"),
    (lambda s: s.suspend(), zezoruzi.PreconditionError, "nothing to suspend"),
    (lambda s: s.resume(), zezoruzi.PreconditionError, "nothing to resume"),
    (lambda s: s.detach(), zezoruzi.PreconditionError, "nothing to detach"),
])
def test_guards_refuse_before_any_call(control_plane, call, kind, text):
    sandbox = zezoruzi.Sandbox(REGION)
    with pytest.raises(kind, match=text):
        call(sandbox)
    assert control_plane.calls() == []
    assert sandbox.lifecycle == "PENDING"


def test_a_wrong_keyword_type_names_the_argument(control_plane):
    sandbox = zezoruzi.Sandbox(REGION)
    with pytest.raises(TypeError, match="identity"):
        sandbox.run(image_identifier=IMAGE, identity=1)
    with pytest.raises(TypeError):
        sandbox.run(IMAGE)


# ---- launch ------------------------------------------------------------------------------------

def test_run_launches_a_vm_whose_daemon_answers_through_its_proxy(control_plane):
    sandbox, session = launched(control_plane, launch_env={"GREETING": "hello"}, max_idle_sec=120)
    vm = control_plane.vms.only()
    assert (sandbox.lifecycle, sandbox.token_installed, sandbox.bootstrap_count) == ("RUNNING", True, 1)
    assert sandbox.zizorir_id == vm.vm_id and sandbox.endpoint == vm.proxy.endpoint == session.endpoint
    assert sandbox.launch_image_arn == IMAGE and sandbox.suspended_window_seconds == 600.0
    assert repr(sandbox) == f'Sandbox(lifecycle="RUNNING", zizorir_id=Some("{vm.vm_id}"), bootstrap_count=1)'
    # The daemon got the generated token through the run hook; the session carries the same.
    assert len(vm.payload["agent_token"]) == 64 and session.agent_token == vm.payload["agent_token"]
    assert vm.record["idlePolicy"] == {"maxIdleDurationSeconds": 120, "suspendedDurationSeconds": 600,
                                       "autoResumeEnabled": False}
    result = session.run_sync("echo $GREETING", shell=True, inherit_image_env=True)
    assert (result.exit_code, result.stdout) == (0, "hello\n")
    assert ops(control_plane) == ["RunZizorir", "GetZizorir", "CreateZizorirAuthToken"]
    assert sandbox.session is not sandbox.session and sandbox.session.endpoint == session.endpoint
    assert sandbox.terminate().terminate_accepted


def test_run_async_launches_and_its_session_works_awaited(control_plane):
    async def main():
        sandbox = await zezoruzi.Sandbox.create_async(REGION)
        run = sandbox.run_async(image_identifier=IMAGE)
        assert (run.__name__, run.__qualname__) == ("run_async", "Sandbox.run_async")
        session = await run
        result = await session.run_sync_async(["echo", "awaited"])
        report = await sandbox.terminate_async()
        return sandbox, result, report

    sandbox, result, report = asyncio.run(main())
    assert result.stdout == "awaited\n"
    assert (report.lifecycle, sandbox.lifecycle, sandbox.was_terminated) == ("TERMINATING", "TERMINATING", True)
    assert control_plane.vms.only().stopped.wait(10)


def test_wait_false_then_wait_until_running_over_pending_reads_and_a_late_bootstrap(control_plane):
    control_plane.vms.pending_reads = 1
    control_plane.vms.bootstrap_delay = 0.3
    sandbox, session = launched(control_plane, wait=False)
    assert (sandbox.lifecycle, sandbox.token_installed, sandbox.bootstrap_count) == ("PENDING", False, 0)
    assert ops(control_plane) == ["RunZizorir"]
    session = sandbox.wait_until_running(timeout=30)
    assert (sandbox.lifecycle, sandbox.token_installed, sandbox.bootstrap_count) == ("RUNNING", True, 1)
    assert ops(control_plane, "GetZizorir") == ["GetZizorir"] * 2
    assert [r.path for r in control_plane.vms.only().daemon.received("/v1/health")]
    assert session.health().bootstrapped
    with pytest.raises(zezoruzi.InvalidArgError, match="is RUNNING; wait_until_running finishes a launch"):
        sandbox.wait_until_running()
    sandbox.terminate()


def test_a_vm_that_dies_raises_launch_died_with_its_reason_and_stays_launched(control_plane):
    control_plane.vms.death = ("TERMINATED", "Guest kernel panic")
    sandbox = zezoruzi.Sandbox(REGION)
    with pytest.raises(zezoruzi.LaunchDiedError, match="Guest kernel panic"):
        sandbox.run(image_identifier=IMAGE)
    # A wait that ends before RUNNING changes nothing: a later wait reports the death again.
    assert (sandbox.lifecycle, sandbox.token_installed, sandbox.state_reason) == ("PENDING", False, None)
    with pytest.raises(zezoruzi.LaunchDiedError, match="TERMINATED"):
        sandbox.wait_until_running()
    calls = len(control_plane.calls())
    with pytest.raises(zezoruzi.InvalidArgError, match="STATE-3"):
        sandbox.run(image_identifier=IMAGE)
    assert len(control_plane.calls()) == calls
    sandbox.terminate()


def test_ready_timeout_zero_reads_once_and_leaves_the_launch_to_finish(control_plane):
    control_plane.vms.pending_reads = 1
    sandbox = zezoruzi.Sandbox(REGION)
    with pytest.raises(zezoruzi.TimeoutError):
        sandbox.run(image_identifier=IMAGE, ready_timeout=0)
    assert sandbox.lifecycle == "PENDING" and ops(control_plane, "GetZizorir") == ["GetZizorir"]
    assert sandbox.wait_until_running().run_sync(["true"]).exit_code == 0
    sandbox.terminate()


def test_a_client_token_launch_answers_the_same_vm_and_resumes_it_once(control_plane):
    first, _ = launched(control_plane, client_token="ct-1", agent_token="tok-1")
    vm = control_plane.vms.only()
    old_endpoint = vm.proxy.endpoint
    with control_plane._lock:  # the platform's idle policy suspends it
        vm.set_state("SUSPENDED")
        vm.close_proxy()
    second, session = launched(control_plane, client_token="ct-1", agent_token="tok-1")
    assert second.zizorir_id == first.zizorir_id and len(control_plane.vms.vms) == 1
    assert ops(control_plane, "ResumeZizorir") == ["ResumeZizorir"]
    assert session.endpoint == vm.proxy.endpoint != old_endpoint
    assert session.run_sync(["echo", "back"]).stdout == "back\n"
    first.detach()
    second.terminate()


@pytest.mark.parametrize("length, accepted", [(4096, True), (4097, False)])
def test_the_run_hook_payload_ceiling_is_inclusive(control_plane, length, accepted):
    token = "a" * (length - len('{"agent_token":""}'))
    sandbox = zezoruzi.Sandbox(REGION)
    if accepted:
        sandbox.run(image_identifier=IMAGE, agent_token=token, wait=False)
        assert len(control_plane.vms.run_bodies[0]["runHookPayload"]) == 4096
        sandbox.terminate()
    else:
        with pytest.raises(zezoruzi.InvalidArgError, match="runHookPayload is 4097 bytes, over the ceiling of 4096"):
            sandbox.run(image_identifier=IMAGE, agent_token=token)
        assert control_plane.calls() == []


def test_a_bare_name_is_resolved_by_one_listing(control_plane):
    control_plane.add_image("other-image")
    arn = control_plane.add_image("my-image")["imageArn"]
    control_plane.state.page_size = 1
    sandbox = zezoruzi.Sandbox(REGION)
    with pytest.raises(zezoruzi.PreconditionError, match='no image named "my-imag" exists in us-east-1'):
        sandbox.run(image_identifier="my-imag")
    assert "RunZizorir" not in ops(control_plane)
    control_plane.requests.clear()
    sandbox.run(image_identifier="my-image", wait=False)
    assert ops(control_plane)[-1] == "RunZizorir" and set(ops(control_plane)[:-1]) == {"ListZizorirImages"}
    assert json.loads(control_plane.calls("RunZizorir")[0].body)["imageIdentifier"] == arn
    assert sandbox.launch_image_arn == arn
    sandbox.terminate()


def test_identity_launch_keeps_a_tunnel_identity_matching_the_payload(control_plane):
    sandbox, _ = launched(control_plane, identity=True)
    payload = control_plane.vms.only().payload
    identity = sandbox.tunnel_identity
    assert isinstance(identity, zezoruzi.TunnelIdentity)
    rebuilt = zezoruzi.TunnelIdentity(identity.host_seed, identity.vm_public_key)
    assert rebuilt == identity and identity.vm_public_key != payload["identity_seed"]
    assert payload["identity_host_public_key"] != identity.host_seed
    sandbox.terminate()


# ---- suspend and resume ------------------------------------------------------------------------

def test_after_resume_every_session_reaches_the_new_endpoint_with_a_fresh_token(control_plane):
    sandbox, session = launched(control_plane)
    vm = control_plane.vms.only()
    old_proxy = vm.proxy
    assert session.run_sync(["echo", "one"]).stdout == "one\n"
    running = session.run(["sleep", "30"], exec_id="x-kept")
    minted = session.proxy_mint_count
    assert sandbox.suspend() == "SUSPENDED" and sandbox.lifecycle == "SUSPENDED"
    with pytest.raises(zezoruzi.InvalidArgError, match="STATE-5"):
        sandbox.suspend()
    old_requests = len(old_proxy.requests)
    resumed = sandbox.resume()
    assert resumed.endpoint == session.endpoint == vm.proxy.endpoint != old_proxy.endpoint
    assert session.run_sync(["echo", "two"]).stdout == "two\n"
    assert session.proxy_mint_count > minted
    assert len(old_proxy.requests) == old_requests and vm.proxy.requests
    # The guest kept its execs: the one started before the suspend still runs.
    assert session.exec(running.exec_id).poll().phase == "running"
    with pytest.raises(zezoruzi.InvalidArgError, match="STATE-7"):
        sandbox.resume()
    sandbox.terminate()


def test_a_sandbox_held_keep_awake_takes_the_vm_window_and_ends_when_the_vm_stops_running(control_plane, tmp_path):
    sandbox, session = launched(control_plane, max_idle_sec=120)
    session.upload_file("/tmp/kept.txt", b"through the sandbox")
    assert session.download_file("/tmp/kept.txt") == b"through the sandbox"
    (tmp_path / "synced.txt").write_bytes(b"synced through the sandbox")
    assert not session.sync_dir(str(tmp_path)).unchanged
    assert session.download_file("/workspace/synced.txt") == b"synced through the sandbox"
    # Half of the VM's 120 s window is accepted; against the 60 s default it would be refused.
    session.keep_awake(60).stop()
    vm = control_plane.vms.only()
    health_polls = lambda: sum(1 for method, path, _ in vm.proxy.requests if path == "/v1/health")  # noqa: E731
    before = health_polls()
    keeper = session.keep_awake(1)
    # Once its first poll is answered the task sleeps; the suspend ends it at its next loop head.
    deadline = time.monotonic() + 10
    while health_polls() == before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sandbox.suspend() == "SUSPENDED"
    report = keeper.wait(timeout=10)
    assert report is not None and report.end == "not-running"
    sandbox.terminate()
    with pytest.raises(zezoruzi.PreconditionError, match="holds no running session to keep awake"):
        session.keep_awake(1)


# ---- a run to completion holds the sandbox only while its exec starts ----------------------------

TICKS = ["sh", "-c", "echo one; sleep 0.2; echo two"]


@pytest.mark.parametrize("awaited", [False, True])
def test_an_output_callback_calls_the_session_and_the_sandbox_its_run_came_from(control_plane, awaited):
    sandbox, session = launched(control_plane)
    session.upload_file("/tmp/present.txt", b"here")
    seen = []

    def on_output(chunk):
        inner = session.run_sync(["echo", "inner"])
        seen.append((chunk.text(), session.health().bootstrapped, session.file_exists("/tmp/present.txt"),
                     inner.stdout, sandbox.lifecycle, repr(session) == repr(sandbox.session)))

    if awaited:
        done = asyncio.run(session.run_to_completion_async(TICKS, on_output=on_output, timeout_sec=30))
    else:
        done = session.run_to_completion(TICKS, on_output=on_output, timeout_sec=30)
    assert (done.exit_code, done.stdout) == (0, "one\ntwo\n")
    assert "".join(text for text, *_ in seen) == "one\ntwo\n"
    assert {tuple(rest) for _, *rest in seen} == {(True, True, "inner\n", "RUNNING", True)}
    sandbox.terminate()


@pytest.mark.parametrize("awaited, with_callback", [(False, False), (False, True), (True, True)])
def test_another_thread_reaches_the_sandbox_while_a_run_drives(control_plane, awaited, with_callback):
    import threading

    sandbox, session = launched(control_plane)
    vm = control_plane.vms.only()
    answers = []

    def other():
        deadline = time.monotonic() + 10  # until the exec has started
        while not vm.daemon.received("/v1/exec/long/stream" if with_callback else "/v1/exec/long"):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        began = time.monotonic()
        health = sandbox.session.health()
        answers.append((time.monotonic() - began, time.monotonic(), health.bootstrapped, sandbox.lifecycle))

    reader = threading.Thread(target=other)
    reader.start()
    command = ["sh", "-c", "echo go; sleep 3; echo done"]
    keywords = dict(exec_id="long", on_output=(lambda chunk: None) if with_callback else None, timeout_sec=30)
    began = time.monotonic()
    if awaited:
        done = asyncio.run(session.run_to_completion_async(command, **keywords))
    else:
        done = session.run_to_completion(command, **keywords)
    ended = time.monotonic()
    reader.join(10)
    assert (done.exit_code, done.stdout) == (0, "go\ndone\n") and ended - began >= 3
    [(took, answered_at, bootstrapped, lifecycle)] = answers
    assert took < 1.5 and answered_at < ended and (bootstrapped, lifecycle) == (True, "RUNNING")
    sandbox.terminate()


def test_a_run_follows_the_vm_a_suspend_and_resume_moved_while_it_drives(control_plane):
    import threading

    sandbox, session = launched(control_plane)
    vm = control_plane.vms.only()
    old_proxy = vm.proxy
    first = threading.Event()
    moved = []

    def cycle():
        first.wait(10)
        moved.append((sandbox.suspend(), sandbox.resume().endpoint))

    mover = threading.Thread(target=cycle)
    mover.start()
    chunks = []
    done = session.run_to_completion(["sh", "-c", "echo before; sleep 2; echo after"], exec_id="moved",
                                     on_output=lambda chunk: (chunks.append(chunk.data), first.set()), timeout_sec=30)
    mover.join(30)
    assert moved == [("SUSPENDED", vm.proxy.endpoint)] and vm.proxy is not old_proxy
    assert (done.exit_code, done.stdout, done.notes) == (0, "before\nafter\n", [])
    # The result was collected through the resumed VM's endpoint.
    assert any(path.startswith("/v1/exec/moved/") for _, path, _ in vm.proxy.requests)
    sandbox.terminate()


@pytest.mark.parametrize("operation, method, lifecycle", [
    ("SuspendZizorir", "suspend_async", "SUSPENDED"),
    ("TerminateZizorir", "terminate_async", "TERMINATING"),
])
def test_a_cancelled_transition_still_reaches_its_end(control_plane, operation, method, lifecycle):
    sandbox, _ = launched(control_plane)
    control_plane.script(operation, delay(0.3))

    async def main():
        task = asyncio.ensure_future(getattr(sandbox, method)())
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    control_plane.wait_for(operation, 1, answered=True)
    assert sandbox.lifecycle == lifecycle  # waits for the transition to let go of the lock
    if lifecycle == "SUSPENDED":
        assert control_plane.vms.only().record["state"] == "SUSPENDED"
        sandbox.terminate()
    assert control_plane.vms.only().stopped.wait(10)


# ---- teardown ----------------------------------------------------------------------------------

def test_a_session_taken_before_terminate_refuses_afterwards(control_plane):
    sandbox, session = launched(control_plane)
    session.run(["sleep", "30"])
    vm = control_plane.vms.only()
    report = sandbox.terminate()
    assert (report.terminate_accepted, report.image_deleted, report.lifecycle, report.undeleted, report.failures,
            report.leaked) == (True, None, "TERMINATING", [], [], False)
    assert repr(report) == "TeardownReport(terminate_accepted=true, leaked=false, undeleted=[])"
    for use in (lambda: session.endpoint, lambda: session.run_sync(["true"]), lambda: session.health()):
        with pytest.raises(zezoruzi.PreconditionError, match="holds no session: it is TERMINATING"):
            use()
    assert sandbox.session is None
    with pytest.raises(zezoruzi.PreconditionError, match="TERMINATING and there is no live VM"):
        sandbox.detach()
    with pytest.raises(zezoruzi.InvalidArgError, match="STATE-11"):
        sandbox.resume()
    assert vm.stopped.wait(10) and all(g.popen.poll() is not None for g in vm.daemon._groups)


def test_teardown_reports(control_plane):
    never = zezoruzi.Sandbox(REGION).terminate(delete_image=True)
    assert (never.terminate_accepted, never.lifecycle, never.image_deleted, never.failures) == (
        False, "PENDING", False, [])
    assert control_plane.calls() == []

    waited, _ = launched(control_plane)
    report = waited.terminate(wait_for_terminated=True)
    assert (report.lifecycle, waited.lifecycle, report.failures) == ("TERMINATED", "TERMINATED", [])

    refused, _ = launched(control_plane)
    control_plane.script("TerminateZizorir", refuse(409, "ConflictException", "busy"))
    report = refused.terminate()
    assert report.undeleted == [refused.zizorir_id] and report.leaked
    assert len(report.failures) == 1 and report.failures[0].startswith(f"terminate {refused.zizorir_id}: ")
    assert "busy" in report.failures[0]
    assert report.to_dict() == {"terminateAccepted": False, "imageDeleted": None, "lifecycle": "TERMINATING",
                                "undeleted": [refused.zizorir_id], "failures": report.failures, "leaked": True}
    assert list(report.to_dict()) == ["terminateAccepted", "imageDeleted", "lifecycle", "undeleted", "failures",
                                      "leaked"]
    control_plane.requests.clear()
    with pytest.raises(zezoruzi.InvalidArgError):
        refused.terminate(delete_backoff=-1.0)
    with pytest.raises(TypeError, match="wait_for_terminated"):
        refused.terminate(wait_for_terminated="yes")
    assert control_plane.calls() == []
    refused.terminate()


def test_a_detached_sandbox_refuses_every_transition_and_keeps_its_state(control_plane):
    sandbox, _ = launched(control_plane, wait=False)
    detached = sandbox.detach()
    assert (sandbox.is_detached, sandbox.lifecycle, sandbox.session) == (True, "PENDING", None)
    assert detached.agent_token == control_plane.vms.only().payload["agent_token"]  # the launch's, no session
    for verb, call in [("run", lambda: sandbox.run(image_identifier=IMAGE)),
                       ("wait until running", sandbox.wait_until_running), ("suspend", sandbox.suspend),
                       ("resume", sandbox.resume), ("detach", sandbox.detach)]:
        with pytest.raises(zezoruzi.PreconditionError, match=f"cannot {verb}: zizorir .* was detached"):
            call()
    report = sandbox.terminate()
    assert len(report.failures) == 1 and report.failures[0].startswith("cannot terminate:")
    assert "TerminateZizorir" not in ops(control_plane)
    zezoruzi.Sandbox.adopt(REGION, detached.zizorir_id, detached.endpoint, detached.agent_token).terminate()


def test_detached_record_hides_its_token_except_in_to_dict(control_plane):
    sandbox, session = launched(control_plane)
    token = session.agent_token
    detached = sandbox.detach()
    assert detached.agent_token == token and token not in repr(detached) and repr(detached) == (
        f'Detached(zizorir_id="{detached.zizorir_id}", endpoint="{detached.endpoint}", region="us-east-1", '
        f'port=9000, agent_token=<redacted>)')
    assert detached.to_dict() == {"zizorir_id": sandbox.zizorir_id, "endpoint": sandbox.endpoint,
                                  "region": "us-east-1", "port": 9000, "agent_token": detached.agent_token}
    assert list(detached.to_dict()) == ["zizorir_id", "endpoint", "region", "port", "agent_token"]
    assert detached.region == REGION
    adopted = zezoruzi.Sandbox.adopt(REGION, **{k: v for k, v in detached.to_dict().items() if k != "region"})
    assert (adopted.adopted, adopted.lifecycle, adopted.bootstrap_count) == (True, "RUNNING", 1)
    with pytest.raises(zezoruzi.InvalidArgError, match="STATE-3"):
        adopted.run(image_identifier=IMAGE)
    assert adopted.session.run_sync(["echo", "adopted"]).stdout == "adopted\n"
    adopted.terminate()


def test_adopt_refuses_an_empty_token_without_a_call(control_plane):
    with pytest.raises(zezoruzi.InvalidArgError, match="agent token"):
        zezoruzi.Sandbox.adopt(REGION, "mvm-1", "https://127.0.0.1:1", "")
    assert control_plane.calls() == []


# ---- context managers --------------------------------------------------------------------------

def test_with_tears_down_and_lets_the_exception_through(control_plane, capfd):
    with pytest.raises(ValueError, match="in the block"):
        with zezoruzi.Sandbox(REGION) as sandbox:
            sandbox.run(image_identifier=IMAGE)
            raise ValueError("in the block")
    assert sandbox.lifecycle == "TERMINATING" and ops(control_plane, "TerminateZizorir")
    assert capfd.readouterr().err == ""


def test_with_warns_once_when_the_vm_could_not_be_ended(control_plane, capfd):
    control_plane.script("TerminateZizorir", refuse(409, "ConflictException", "busy"))
    with pytest.raises(ValueError):
        with zezoruzi.Sandbox(REGION) as sandbox:
            sandbox.run(image_identifier=IMAGE)
            raise ValueError("in the block")
    vm_id = sandbox.zizorir_id
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1 and vm_id in lines[0] and f"`kestrun terminate {vm_id}`" in lines[0]
    assert "busy" in lines[0]
    sandbox.terminate()


def test_async_with_tears_down(control_plane):
    async def main():
        sandbox = await zezoruzi.Sandbox.create_async(REGION)
        async with sandbox as entered:
            assert entered is sandbox
            await sandbox.run_async(image_identifier=IMAGE)
        return sandbox

    assert asyncio.run(main()).lifecycle == "TERMINATING"
    assert control_plane.vms.only().stopped.wait(10)


# ---- the image deletion paths (an image record put on the sandbox by the test-only module) ------

def test_teardown_deletes_the_image_and_names_what_it_could_not(control_plane, kit):
    arn = control_plane.add_image("built")["imageArn"]
    sandbox, _ = launched(control_plane)
    kit.sandbox_set_image(sandbox, arn, "built")
    report = sandbox.terminate(delete_image=True, delete_log_group=True)
    assert (report.image_deleted, sandbox.image_exists) == (True, False)
    assert report.undeleted == ["/aws/lambda-zizorirs/built"] and report.leaked
    assert report.failures[0].startswith("the build log group /aws/lambda-zizorirs/built was not deleted: ")
    assert "built" not in control_plane.state.images

    gone = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/never-built"
    control_plane.requests.clear()
    sandbox = zezoruzi.Sandbox(REGION)
    kit.sandbox_set_image(sandbox, gone, "never-built", "/custom/group")
    report = sandbox.terminate(delete_image=True, delete_attempts=2, delete_backoff=0.0)
    assert (report.terminate_accepted, report.image_deleted, report.undeleted) == (False, False, [gone])
    assert report.failures == [f"the image {gone} survived 2 delete attempts"]
    assert len(control_plane.calls("ListZizorirImageVersions")) == 2


def test_the_image_getter_gives_a_new_image_of_the_recorded_one(control_plane, kit):
    sandbox = zezoruzi.Sandbox(REGION)
    kit.sandbox_set_image(sandbox, "arn:aws:lambda:us-east-1:123456789012:zizorir-image:built", "built")
    first, second = sandbox.image, sandbox.image
    assert first is not second
    fields = [(i.identifier, i.name, i.version, i.state, i.build_log_group, i.log_stream) for i in (first, second)]
    assert fields[0] == fields[1] == ("arn:aws:lambda:us-east-1:123456789012:zizorir-image:built", "built", "1",
                                      "ACTIVE", "/aws/lambda-zizorirs/built", None)
    kit.sandbox_set_image(sandbox, "arn:x", "other", "/custom/group")
    assert (sandbox.image.build_log_group, first.name) == ("/custom/group", "built")
    assert control_plane.calls() == []


# ---- reading the sandbox while a call holds its lock ------------------------------------------

def test_a_getter_waits_for_the_call_that_holds_the_lock(control_plane, kit):
    import threading

    sandbox = zezoruzi.Sandbox(REGION)
    seen = []
    reader = threading.Thread(target=lambda: seen.append((sandbox.lifecycle, repr(sandbox))))
    kit.call_under_sandbox_lock(sandbox, lambda: (reader.start(), reader.join(0.2), seen.append(list(seen))))
    reader.join(5)
    assert seen == [[], ("PENDING", 'Sandbox(lifecycle="PENDING", zizorir_id=None, bootstrap_count=0)')]
