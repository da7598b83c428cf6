"""Session.run_to_completion and its twin against the daemon stand-in: output handed to on_output,
the ack after the exit, the client deadline with its kill and collection, and what a failing
on_output, a refused wait and a cancelled twin leave behind."""

import asyncio
import threading
import time

import pytest

import zezoruzi
from fakes.daemon import Script

WRITES = ["sh", "-c", "echo one; sleep 0.05; echo two >&2; sleep 0.05; echo three"]


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def acks(daemon, exec_id):
    return [r for r in daemon.received() if r.path == f"/v1/exec/{exec_id}/ack"]


def streams(daemon, exec_id):
    return [r for r in daemon.received() if r.path.startswith(f"/v1/exec/{exec_id}/stream")]


def test_chunks_reach_on_output_on_the_calling_thread_and_the_ack_gives_the_result(session, daemon):
    seen = []
    r = session.run_to_completion(WRITES, exec_id="with", on_output=lambda c: seen.append((c, threading.get_ident())))
    assert {t for _, t in seen} == {threading.get_ident()}
    chunks = [c for c, _ in seen]
    assert [c.offset for c in chunks] == sorted(c.offset for c in chunks)
    assert b"".join(c.data for c in chunks) == b"one\ntwo\nthree\n"
    assert [c.stream for c in chunks if c.data == b"two\n"] == ["stderr"]
    assert (r.phase, r.exit_code, r.posix_exit_code, r.notes, r.synthesized) == ("acked", 0, 0, [], False)
    assert (r.stdout, r.stderr) == ("one\nthree\n", "two\n")
    assert len(acks(daemon, "with")) == 1
    plain = session.run_to_completion(WRITES, exec_id="without")
    assert (plain.stdout, plain.stderr, plain.posix_exit_code) == (r.stdout, r.stderr, 0)
    assert streams(daemon, "without") == []


def test_the_twin_calls_on_output_on_the_loops_thread(session, daemon):
    async def main():
        seen = []
        r = await session.run_to_completion_async(WRITES, on_output=lambda c: seen.append((c.data, threading.get_ident())))
        return r, seen, threading.get_ident()

    r, seen, loop_thread = asyncio.run(main())
    assert b"".join(d for d, _ in seen) == b"one\ntwo\nthree\n"
    assert {t for _, t in seen} == {loop_thread}
    assert r.posix_exit_code == 0 and r.stdout == "one\nthree\n"


@pytest.mark.parametrize("twin", [False, True])
def test_an_exception_from_on_output_comes_after_the_ack(session, daemon, twin):
    calls = []

    def on_output(chunk):
        calls.append(chunk.data)
        if len(calls) == 2:
            raise ValueError("second chunk")

    exec_id = f"raising-{twin}"
    with pytest.raises(ValueError, match="second chunk"):
        if twin:
            asyncio.run(session.run_to_completion_async(WRITES, exec_id=exec_id, on_output=on_output))
        else:
            session.run_to_completion(WRITES, exec_id=exec_id, on_output=on_output)
    assert calls == [b"one\n", b"two\n"]
    assert daemon.execs.records[exec_id].phase == "acked"
    with pytest.raises(TypeError):
        session.run_to_completion(["echo", "x"], exec_id=f"not-callable-{twin}", on_output=3)
    assert daemon.execs.records[f"not-callable-{twin}"].phase == "acked"
    # A command that writes nothing never calls it.
    assert session.run_to_completion(["true"], on_output=3).posix_exit_code == 0


@pytest.mark.parametrize("twin", [False, True])
def test_the_client_deadline_kills_and_collects(session, daemon, twin):
    daemon.execs.ignore_timeout = True
    kwargs = dict(timeout_sec=0.5, client_grace_sec=1, on_output=lambda c: None)
    started = time.monotonic()
    if twin:
        r = asyncio.run(session.run_to_completion_async(["sh", "-c", "echo x; sleep 30"], **kwargs))
    else:
        r = session.run_to_completion(["sh", "-c", "echo x; sleep 30"], **kwargs)
    assert 1.5 <= time.monotonic() - started < 4
    assert (r.phase, r.signal, r.posix_exit_code, r.synthesized, r.ok) == ("acked", 9, 124, False, False)
    assert r.stdout == "x\n"
    assert r.notes == ["the client deadline of 1.5s expired before the exec finished; its process group was "
                       "killed, and the result was collected afterwards"]
    whole = session.run_to_completion(["sleep", "30"], timeout_sec=0, client_grace_sec=1)
    assert whole.notes == ["the client deadline of 1s expired before the exec finished; its process group was "
                           "killed, and the result was collected afterwards"]


def test_silence_after_the_kill_gives_a_synthesized_result(session, daemon):
    daemon.execs.ignore_timeout = True
    daemon.execs.vanish_on_kill = True
    r = session.run_to_completion(["sleep", "30"], timeout_sec=0.3, client_grace_sec=1.0)
    assert (r.phase, r.done, r.ok, r.exit_code, r.signal, r.stdout, r.stderr) == ("running", False, False, None, None,
                                                                                    "", "")
    assert (r.posix_exit_code, r.synthesized) == (124, True)
    [note] = r.notes
    assert note.startswith("the client deadline of 1.3s expired; the kill failed (")
    assert note.endswith("so this result is synthesized: exit code 124, output unknown")


def test_a_refused_wait_raises_and_kills_nothing(session, daemon):
    daemon.script("/v1/exec/denied", Script(status=401, body=b'{"error":"unauthorized"}'))
    with pytest.raises(zezoruzi.CredentialsError):
        session.run_to_completion(["sleep", "3"], exec_id="denied", timeout_sec=10)
    assert not [r for r in daemon.received() if r.path.endswith("/kill")]
    assert daemon.execs.records["denied"].phase == "running"


@pytest.mark.parametrize("command,still_running", [
    (["sh", "-c", "echo started; sleep 10"], True),
    (["echo", "started"], False),
], ids=["running on", "done at once"])
def test_ctrl_c_raised_inside_on_output_stops_the_blocking_call_at_once(session, daemon, command, still_running):
    # A signal handler runs between the callback's bytecodes as readily as between the call's waits;
    # what it raises there (here raised by the callback itself, as the default SIGINT handler would)
    # must neither wait for the command to end, as an error of on_output's own does, nor be lost
    # when the call ends before it could stop.
    def on_output(chunk):
        raise KeyboardInterrupt

    exec_id = f"interrupted-inside-{still_running}"
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt) as raised:
        session.run_to_completion(command, exec_id=exec_id, on_output=on_output)
    assert time.monotonic() - start < 3
    if still_running:
        assert "keeps running in the VM" in raised.value.__notes__[0]
        assert session.exec(exec_id).poll().phase == "running"
        assert session.kill(exec_id) is True


def test_cancelling_the_twin_leaves_the_exec_running(session, daemon):
    seen = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(session.run_to_completion_async(
                ["sh", "-c", "while true; do echo tick; sleep 0.05; done"], exec_id="cancelled",
                on_output=lambda c: seen.append(c)), 0.5)
        count = len(seen)
        await asyncio.sleep(0.3)
        return count

    count = asyncio.run(main())
    assert count > 0 and len(seen) == count
    assert session.exec("cancelled").poll().phase == "running"
    assert session.kill("cancelled") is True


def test_arguments_are_refused_before_the_exec_starts(session, daemon):
    with pytest.raises(TypeError, match="client_grace_sec"):
        session.run_to_completion("true", client_grace_sec=None)
    with pytest.raises(zezoruzi.InvalidArgError) as caught:
        session.run_to_completion("true", client_grace_sec=-1, timeout_sec=-2)
    assert str(caught.value).startswith("-1")
    with pytest.raises(TypeError):
        session.run_to_completion("true", stdin=True)
    coro = session.run_to_completion_async("true", timeout_sec="1")
    with pytest.raises(TypeError, match="timeout_sec"):
        asyncio.run(coro)
    assert daemon.execs.records == {}
