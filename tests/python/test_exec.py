"""Running commands in the VM against the daemon stand-in: Session.run, run_sync, exec and kill,
ExecHandle's calls and their awaitable twins, ExecResult and StdinAck, with real processes."""

import asyncio
import os
import time

import pytest

import zezoruzi

NOTE_TRUNCATED = ("output truncated: a stream reached the daemon's output cap (RIDIVO_MAX_OUTPUT_BYTES, 8 MiB by "
                  "default) and the rest was dropped")
NOTE_TIMED_OUT = ("timed out: the daemon's execution deadline (timeout_sec) expired and the process group was sent "
                  "SIGTERM, then SIGKILL")
NOTE_WRITERS = ("a process the command started kept its output pipes open past the daemon's linger deadline; "
                "anything it wrote afterwards was not captured")


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def run_both(session, *args, **kwargs):
    """run_sync blocking, then its twin on a fresh loop: both results."""
    blocking = session.run_sync(*args, **kwargs)
    kwargs = dict(kwargs, exec_id=kwargs["exec_id"] + "-async") if "exec_id" in kwargs else kwargs
    awaited = asyncio.run(session.run_sync_async(*args, **kwargs))
    return blocking, awaited


# ---- run_sync: each start keyword ---------------------------------------------------------------

START_CASES = [
    ("argv", (["printf", "%s|", "a b", "c"],), {}, "a b|c|"),
    ("one string kept whole", ("echo",), {}, "\n"),
    ("shell flag", ("echo $((2+3)) $0",), {"shell": True}, "5 /bin/sh\n"),
    ("named shell", ("echo $BASH_VERSION | cut -c1",), {"shell": "bash"}, None),
    ("env over the launch env", (["sh", "-c", "echo $ZZ_A-$HOME"],), {"env": {"ZZ_A": "x"}}, "x-\n"),
    ("user by name gets its passwd row", (["sh", "-c", "id -un; echo $HOME $USER $LOGNAME"],), {"user": "nobody"},
     "nobody\n/nonexistent nobody nobody\n"),
    ("user by id", (["id", "-u"],), {"user": 65534, "group": "nogroup"}, "65534\n"),
]


@pytest.mark.parametrize("name,args,kwargs,stdout", START_CASES, ids=[c[0] for c in START_CASES])
def test_run_sync_applies_each_start_keyword(session, daemon, name, args, kwargs, stdout):
    for r in run_both(session, *args, **kwargs):
        assert (r.phase, r.exit_code, r.ok, r.done, r.posix_exit_code, r.notes) == ("acked", 0, True, True, 0, [])
        if stdout is not None:
            assert r.stdout == stdout
        else:
            assert r.stdout.strip().isdigit()


def test_a_string_with_spaces_is_one_argument_and_cwd_is_under_the_vm_root(session, daemon):
    with pytest.raises(zezoruzi.ProtocolError, match="No such file or directory: 'no such program here'"):
        session.run_sync("no such program here")
    (daemon.root / "work" / "sub").mkdir(parents=True)
    r = session.run_sync(["pwd"], cwd="/work/sub")
    assert r.stdout == f"{daemon.root}/work/sub\n"


def test_the_daemons_refusals_start_nothing(session, daemon):
    cases = [({"shell": "no-such-shell"}, "unknown_shell"), ({"user": "no-such-user"}, "unknown_user"),
             ({"group": "no-such-group"}, "unknown_group")]
    for kwargs, kind in cases:
        with pytest.raises(zezoruzi.ProtocolError, match=kind):
            session.run_sync("true", **kwargs)
    assert daemon.execs.records == {}


def test_timeout_sec_gives_124_and_its_note(session):
    for r in run_both(session, ["sleep", "30"], timeout_sec=0.3):
        assert (r.timed_out, r.posix_exit_code, r.ok, r.exit_code, r.signal) == (True, 124, False, None, 15)
        assert r.notes == [NOTE_TIMED_OUT]


def test_stdin_fed_with_eof_in_one_call(session):
    h = session.run(["sh", "-c", "cat; echo done"], stdin=True)
    ack = h.write_stdin(b"hello ", eof=True)
    assert (ack.exec_id, ack.written, ack.eof) == (h.exec_id, 6, True)
    assert repr(ack) == f'StdinAck(exec_id="{h.exec_id}", written=6, eof=true)'
    assert h.wait_and_ack(10).stdout == "hello done\n"


def test_the_power_off_probe_refuses_and_starts_nothing(session, daemon):
    with pytest.raises(zezoruzi.InvalidArgError, match="^poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT$"):
        session.run_sync("true", poweroff_on_exit=True)
    assert daemon.received("/v1/exec/start") == []
    daemon.capability_headers["kestrun-poweroff-on-exit"] = "1"
    # The result may be lost with the guest: only the start is awaited.
    assert session.run("true", poweroff_on_exit=True, exec_id="off").exec_id == "off"
    deadline = time.monotonic() + 10
    while not daemon.execs.gone and time.monotonic() < deadline:
        time.sleep(0.05)
    with pytest.raises(zezoruzi.RetryableError):
        session.health()


def test_a_command_outliving_the_wait_raises_timeout_and_stays_reachable(session):
    with pytest.raises(zezoruzi.TimeoutError) as caught:
        session.run_sync(["sh", "-c", "sleep 1.5; echo late"], timeout=0.5, exec_id="slow one")
    assert str(caught.value) == ("exec slow one was still running after 0s; the record and its output are "
                                 "untouched and can be re-polled")
    assert session.exec("slow one").wait_and_ack(10).stdout == "late\n"


def test_a_minted_id_is_named_by_the_timeout(session):
    with pytest.raises(zezoruzi.TimeoutError, match=r"^exec x-[0-9a-f]{16} was still running after 0s"):
        session.run_sync(["sleep", "5"], timeout=0)


def test_run_sync_refuses_bad_timeouts_before_sending(session, daemon):
    with pytest.raises(zezoruzi.InvalidArgError, match="seconds is not a duration"):
        session.run_sync("true", timeout=-1)
    with pytest.raises(TypeError):
        session.run_sync("true", timeout=None)
    with pytest.raises(TypeError):
        session.run_sync("true", stdin=1)
    with pytest.raises(TypeError):
        session.run_sync(["a", 1])
    with pytest.raises(TypeError):
        session.run_sync("true", user=-1)
    assert daemon.received("/v1/exec/start") == []


# ---- ExecHandle ---------------------------------------------------------------------------------

def test_handle_calls_and_the_daemons_refusals(session):
    h = session.run(["sleep", "30"], exec_id='a/b c%"d')
    assert h.exec_id == 'a/b c%"d'
    assert repr(h) == 'ExecHandle(exec_id="a/b c%\\"d")'
    r = h.poll()
    assert (r.phase, r.done, r.ok, r.exit_code, r.signal, r.posix_exit_code, r.stdout, r.notes) == (
        "running", False, False, None, None, None, "", [])
    assert repr(r) == 'ExecResult(exec_id="a/b c%\\"d", phase="running", exit_code=None, posix_exit_code=None)'
    with pytest.raises(zezoruzi.ProtocolError) as conflict:
        h.write_stdin(b"x")
    assert conflict.value.wire_kind == "Conflict"
    with pytest.raises(zezoruzi.ProtocolError) as running:
        h.ack()
    assert running.value.wire_kind == "Conflict"
    with pytest.raises(zezoruzi.TimeoutError):
        h.wait(0)
    assert h.kill() is True
    r = h.wait(10)
    assert (r.phase, r.exit_code, r.signal, r.posix_exit_code, r.ok) == ("exited", None, 9, 137, False)
    assert h.kill() is False
    assert session.kill(h.exec_id) is False
    with pytest.raises(zezoruzi.ProtocolError) as unknown:
        session.exec("never started").poll()
    assert unknown.value.wire_kind == "NotFound"


def test_stdin_closed_is_410_and_close_stdin_equals_an_empty_eof_write(session, daemon):
    h = session.run(["cat"], stdin=True)
    ack = h.close_stdin()
    assert (ack.written, ack.eof) == (0, True)
    with pytest.raises(zezoruzi.ProtocolError) as closed:
        h.write_stdin(b"more")
    assert closed.value.wire_kind == "StdinClosed"
    bodies = [r for r in daemon.received() if r.path.endswith("/stdin")]
    assert len(bodies) == 2


def test_wait_and_ack_after_another_ack_sends_none(session, daemon):
    h = session.run(["echo", "out"])
    first = h.wait_and_ack(10)
    assert first.stdout == "out\n"
    again = session.exec(h.exec_id).wait_and_ack(10)
    assert (again.phase, again.stdout, again.done) == ("acked", "", True)
    assert len([r for r in daemon.received() if r.path.endswith("/ack")]) == 1


RESULT_CASES = [
    ("exit 3", ["sh", "-c", "exit 3"], {}, {}, (3, None, 3, False, [])),
    ("signal 9", ["sh", "-c", "kill -9 $$"], {}, {}, (None, 9, 137, False, [])),
    ("truncation", ["sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a"], {"output_cap": 1000}, {},
     (0, None, 0, True, [NOTE_TRUNCATED])),
    ("truncation before the timeout", ["sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a; sleep 30"],
     {"output_cap": 1000}, {"timeout_sec": 0.3}, (None, 15, 124, False, [NOTE_TRUNCATED, NOTE_TIMED_OUT])),
    ("writers left alive", ["sh", "-c", "sleep 30 & echo started"], {"linger": 0.2}, {},
     (0, None, 0, True, [NOTE_WRITERS])),
    ("reaped group leaves no writers", ["sh", "-c", "sleep 30 & echo started"], {"linger": 5},
     {"reap_group_on_exit": True}, (0, None, 0, True, [])),
]


@pytest.mark.parametrize("name,argv,table,kwargs,want", RESULT_CASES, ids=[c[0] for c in RESULT_CASES])
def test_exec_results(session, daemon, name, argv, table, kwargs, want):
    for key, value in table.items():
        setattr(daemon.execs, key, value)
    r = session.run_sync(argv, timeout=20, **kwargs)
    assert (r.exit_code, r.signal, r.posix_exit_code, r.ok, r.notes) == want
    if name.startswith("truncation"):
        assert r.stdout == "a" * 1000 and r.truncated


def test_handle_twins_and_conversion_failures_at_the_await(session):
    async def main():
        h = await session.run_async(["sh", "-c", "cat; exit 2"], stdin=True, exec_id="twins")
        assert (await h.poll_async()).phase == "running"
        assert (await h.write_stdin_async(b"in", eof=True)).written == 2
        waiting = h.wait_async(None)  # the coroutine comes back; the await refuses it
        with pytest.raises(TypeError):
            await waiting
        done = await h.wait_async(10)
        assert done.phase == "exited" and done.stdout == "in"
        acked = await h.ack_async()
        assert (acked.phase, acked.exit_code, acked.stdout) == ("acked", 2, "in")
        assert await h.kill_async() is False
        assert await session.kill_async("twins") is False
        with pytest.raises(TypeError):
            h.write_stdin(bytearray(b"x"))
        with pytest.raises(TypeError):
            h.write_stdin(b"x", eof=1)
    asyncio.run(main())


def test_cancelling_run_sync_async_leaves_the_exec_running(daemon, session):
    async def main():
        task = asyncio.ensure_future(session.run_sync_async(["sh", "-c", "sleep 1; echo kept"], exec_id="cancelled"))
        # Cancelled while it waits for the end, which it does once the start was answered (a fixed
        # pause can end before the start went out on a loaded machine).
        while not daemon.received("/v1/exec/cancelled"):
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(main())
    r = session.exec("cancelled").wait_and_ack(10)
    assert r.stdout == "kept\n"
