"""Session.spawn against the daemon stand-in: an exec's output split into two byte iterators, the
gap policies, back-pressure between the sides, and the process's wait and kill."""

import asyncio
import gc
import threading
import time

import pytest

import zezoruzi

BOTH_SIDES = ["sh", "-c", "seq 1 30000; seq 30001 60000 >&2; echo done"]
OUT = "".join(f"{n}\n" for n in range(1, 30001)).encode() + b"done\n"
ERR = "".join(f"{n}\n" for n in range(30001, 60001)).encode()


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def read_both(proc):
    """Each side drained on a thread of its own, as a command that writes much to both needs."""
    got = {}
    threads = [threading.Thread(target=lambda name=name: got.__setitem__(name, b"".join(getattr(proc, name))))
               for name in ("stdout", "stderr")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return got["stdout"], got["stderr"]


def test_each_side_carries_exactly_the_commands_bytes(session, daemon):
    proc = session.spawn(BOTH_SIDES)
    assert proc.stdout is proc.stdout and proc.stderr is proc.stderr
    assert read_both(proc) == (OUT, ERR)
    assert proc.gaps == []
    assert proc.wait().exit_code == 0
    assert repr(proc) == f'ExecProcess(exec_id="{proc.exec_id}")'
    assert next(proc.stdout, "end") == "end"


def test_async_sides_and_the_end_seen_by_both_protocols(session):
    async def main():
        proc = await session.spawn_async(["sh", "-c", "echo a; echo b >&2"])
        out = [c async for c in proc.stdout]
        err = [c async for c in proc.stderr]
        return proc, out, err

    proc, out, err = asyncio.run(main())
    assert (b"".join(out), b"".join(err)) == (b"a\n", b"b\n")
    with pytest.raises(StopIteration):
        next(proc.stdout)


@pytest.mark.parametrize("shape", ["ExecStream", "ByteStream"])
def test_anext_answers_the_recv_coroutine_of_a_class_outside_the_module(session, shape):
    proc = session.spawn(["echo", "hi"])
    stream = session.exec(proc.exec_id).stream() if shape == "ExecStream" else proc.stdout
    coroutine = stream.__anext__()
    assert (coroutine.__name__, coroutine.__qualname__) == ("recv", f"{shape}Next.recv")
    # The next-item object is reachable only through what its coroutine holds.
    (held,) = [o for o in gc.get_referents(coroutine) if type(o).__name__ == f"{shape}Next"]
    cls = type(held)
    assert cls.__module__ == "zezoruzi" and not hasattr(zezoruzi, cls.__name__)
    assert cls.recv.__text_signature__ == "($self)" and not cls.recv.__doc__
    assert repr(held).startswith(f"<zezoruzi.{shape}Next object at ")
    with pytest.raises(TypeError):
        cls()
    again = held.recv()
    assert again.__qualname__ == f"{shape}Next.recv"
    again.close()

    async def rest(first):
        return [await first] + [item async for item in stream]

    items = asyncio.run(rest(coroutine))
    if shape == "ExecStream":
        assert [i.kind for i in items][-1] == "exit"
        items = [i.data for i in items if i.kind == "output"]
    assert b"".join(items) == b"hi\n"


def test_two_loops_over_one_side_split_its_chunks(session):
    proc = session.spawn(["sh", "-c", "for i in $(seq 1 50); do echo $i; sleep 0.002; done"])
    halves = [[], []]
    threads = [threading.Thread(target=lambda i=i: halves[i].extend(proc.stdout)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    lines = b"".join(halves[0] + halves[1]).split()
    assert sorted(int(n) for n in lines) == list(range(1, 51))


def test_gap_policies(session, daemon):
    daemon.execs.ring_cap = 20_000
    first = session.run(["sh", "-c", "head -c 100000 /dev/zero; echo tail"], exec_id="evicted")
    first.wait(10)
    # One exec id addresses one exec: these processes read the record the run above left.
    proc = session.spawn("ignored", exec_id="evicted")
    for side in (proc.stdout, proc.stderr):
        with pytest.raises(zezoruzi.PlatformError) as caught:
            b"".join(side)
        assert caught.value.wire_kind == "OutputGap"
        assert "output bytes [0, " in str(caught.value) and "Resume from offset" in str(caught.value)
        assert next(side, "end") == "end"
    evented = session.spawn("ignored", exec_id="evicted", gap_policy="event")
    out, err = read_both(evented)
    assert out.endswith(b"tail\n") and err == b""
    [gap] = evented.gaps
    assert (gap.stream, gap.start, gap.end + len(out)) == ("stdout", 0, 100_005)
    assert repr(gap) == f'OutputGap(stream=Some("stdout"), start=0, end={gap.end})'


def test_a_gap_with_no_output_after_it_has_no_side(session, daemon):
    done = session.run(["sh", "-c", "echo gone"], exec_id="cleared")
    done.wait(10)
    daemon.execs.records["cleared"].events.clear()
    proc = session.spawn("ignored", exec_id="cleared", gap_policy="event")
    assert read_both(proc) == (b"", b"")
    [gap] = proc.gaps
    assert (gap.stream, gap.start, gap.end) == (None, 0, 5)
    assert repr(gap) == "OutputGap(stream=None, start=0, end=5)"


def test_an_unread_side_stalls_the_other(session):
    proc = session.spawn(["sh", "-c", "seq 1 100000 >&2; echo out"])
    got = []
    reader = threading.Thread(target=lambda: got.extend(proc.stdout))
    reader.start()
    reader.join(1.0)
    assert reader.is_alive() and got == []
    err = b"".join(proc.stderr)
    reader.join(10)
    assert got == [b"out\n"] and err == "".join(f"{n}\n" for n in range(1, 100001)).encode()


def test_dropping_the_process_closes_the_stream_connection_promptly(session, daemon):
    proc = session.spawn(["sleep", "30"])
    exec_id = proc.exec_id
    deadline = time.monotonic() + 5
    while daemon.execs.streams.open == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert daemon.execs.streams.open == 1
    stdout = proc.stdout
    del proc
    gc.collect()
    time.sleep(0.3)
    assert daemon.execs.streams.open == 1  # one side is still held
    del stdout
    gc.collect()
    deadline = time.monotonic() + 3
    while daemon.execs.streams.open and time.monotonic() < deadline:
        time.sleep(0.02)
    assert daemon.execs.streams.open == 0
    assert session.exec(exec_id).poll().phase == "running"


def test_wait_kill_and_argument_refusals(session, daemon):
    proc = session.spawn(["sleep", "30"])
    with pytest.raises(zezoruzi.InvalidArgError):
        proc.wait(-1)
    with pytest.raises(zezoruzi.TimeoutError):
        proc.wait(0.2)
    assert proc.kill() is True
    assert proc.wait(10).signal == 9
    assert proc.kill() is False
    assert asyncio.run(proc.kill_async()) is False
    records = len(daemon.execs.records)
    with pytest.raises(zezoruzi.InvalidArgError) as caught:
        session.spawn("true", gap_policy="Event")
    assert str(caught.value) == 'gap policy "Event" is not one of "error" or "event"'
    with pytest.raises(TypeError, match="gap_policy"):
        session.spawn("true", gap_policy=1)
    with pytest.raises(zezoruzi.InvalidArgError):
        session.spawn("true", idle_timeout=-1)
    coro = session.spawn_async("true", gap_policy="Event")
    with pytest.raises(zezoruzi.InvalidArgError):
        asyncio.run(coro)
    assert len(daemon.execs.records) == records
    for cls in (zezoruzi.ExecProcess, zezoruzi.ByteStream, zezoruzi.OutputGap):
        with pytest.raises(TypeError):
            cls()
