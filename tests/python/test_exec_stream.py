"""ExecHandle.stream against the daemon stand-in's event stream: real commands, scripted cuts, stalls,
gaps and broken frames; blocking and awaited iteration."""

import asyncio
import gc
import threading
import time

import pytest

import zezoruzi
from fakes.daemon_stream import StreamFault

# About 190 KiB in many pipe reads: the pattern tells a lost or repeated byte from a reordered one.
WRITER = ["sh", "-c", "i=0; while [ $i -lt 40 ]; do seq $((i*1000)) $((i*1000+999)); i=$((i+1)); sleep 0.005; done"]
EXPECTED = "".join(f"{n}\n" for n in range(40_000)).encode()


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def collect(stream):
    """Every item of a blocking iteration."""
    return list(stream)


async def collect_async(stream):
    return [item async for item in stream]


def output_of(items):
    return b"".join(i.data for i in items if i.kind == "output")


def assert_contiguous(items):
    end = None
    for i in items:
        if i.kind == "output":
            assert end is None or i.offset == end, f"{i} after end {end}"
            end = i.end


@pytest.mark.parametrize("mode", ["for", "async for"])
def test_bytes_arrive_exactly_once_in_order_across_cuts(session, daemon, mode):
    daemon.execs.streams.script(StreamFault(cut_after=1), StreamFault(cut_after=3), StreamFault(cut_after=2),
                                StreamFault(line_end="\r\n", cut_after=4), StreamFault(line_end="\n\r\n"))
    handle = session.run(WRITER)
    stream = handle.stream()
    items = collect(stream) if mode == "for" else asyncio.run(collect_async(stream))
    assert output_of(items) == EXPECTED
    assert_contiguous(items)
    assert items[-1].kind == "exit" and items[-1].exit_code == 0 and items[-1].offset == len(EXPECTED)
    assert daemon.execs.streams.connections == 6
    # After the exit the stream stays ended, for both protocols.
    assert next(stream, "end") == "end"
    with pytest.raises(StopAsyncIteration):
        asyncio.run(stream.__anext__())


def test_a_stream_from_an_offset_and_the_records(session):
    handle = session.run(["printf", "hello\\377world"])
    items = collect(handle.stream(offset=5))
    chunk = items[0]
    assert (chunk.kind, chunk.stream, chunk.offset, chunk.data, chunk.end) == ("output", "stdout", 5, b"\xffworld", 11)
    assert chunk.text() == "\ufffdworld"
    assert repr(chunk) == 'OutputChunk(stream="stdout", offset=5, len=6)'
    exit_ = items[-1]
    assert (exit_.kind, exit_.exit_code, exit_.signal, exit_.offset, exit_.timed_out, exit_.truncated,
            exit_.writers_may_be_alive) == ("exit", 0, None, 11, False, False, False)
    assert repr(exit_) == "Exit(exit_code=Some(0), signal=None, offset=11)"
    killed = session.run(["sh", "-c", "kill -9 $$"])
    assert repr(collect(killed.stream())[-1]) == "Exit(exit_code=None, signal=Some(9), offset=0)"


def test_gaps_are_events_or_errors(session, daemon):
    daemon.execs.ring_cap = 20_000
    handle = session.run(["sh", "-c", "head -c 100000 /dev/zero; echo tail"])
    handle.wait(10)
    items = collect(handle.stream())
    gap = items[0]
    assert gap.kind == "gap" and gap.start == 0 and gap.size == gap.end - gap.start > 0
    assert repr(gap) == f"Gap(start=0, end={gap.end})"
    assert gap.end + len(output_of(items)) == 100_005
    assert output_of(items).endswith(b"tail\n")
    with pytest.raises(zezoruzi.PlatformError) as caught:
        collect(handle.stream(error_on_gap=True))
    assert caught.value.wire_kind == "OutputGap"
    assert str(caught.value) == f"output bytes [0, {gap.end}) are unrecoverable"


def test_a_lagging_subscriber_is_told_what_it_missed(session, daemon):
    daemon.execs.streams.lag_cap = 1000
    handle = session.run(["sh", "-c", "sleep 0.3; head -c 50000 /dev/zero"])
    stream = handle.stream()
    time.sleep(1.0)  # nothing read: the live output runs ahead of this subscriber
    items = collect(stream)
    gaps = [i for i in items if i.kind == "gap"]
    assert gaps and sum(g.size for g in gaps) + len(output_of(items)) == 50_000


def test_cuts_without_reconnect_or_budget(session, daemon):
    handle = session.run(["sh", "-c", "echo one; sleep 1; echo two"])
    daemon.execs.streams.script(StreamFault(end_after=1), StreamFault(cut_after=1))
    items = collect(handle.stream(reconnect=False))
    assert [i.data for i in items] == [b"one\n"]
    broken = handle.stream(reconnect=False)
    assert next(broken).data == b"one\n"
    with pytest.raises(zezoruzi.RetryableError) as caught:
        next(broken)
    assert caught.value.wire_kind == "Transport"

    daemon.execs.streams.script(StreamFault(cut_after=1))
    stream = handle.stream(max_reconnects=0)
    assert next(stream).data == b"one\n"
    with pytest.raises(zezoruzi.RetryableError) as caught:
        next(stream)
    assert caught.value.wire_kind is None
    assert str(caught.value) == (f"the stream of {handle.exec_id} dropped 1 times without an exit event; "
                                 "last good offset 4")
    assert next(stream, "end") == "end"


def test_silence_is_a_cut(session, daemon):
    handle = session.run(["sh", "-c", "echo one; sleep 1.5; echo two"])
    daemon.execs.streams.script(StreamFault(stall_after=1), StreamFault(stall_after=1))
    stream = handle.stream(reconnect=False, idle_timeout=0.4)
    assert next(stream).data == b"one\n"
    with pytest.raises(zezoruzi.RetryableError) as caught:
        next(stream)
    assert caught.value.wire_kind == "Transport"
    # With reconnects the silent connection is replaced and the stream goes on.
    items = collect(handle.stream(idle_timeout=0.4))
    assert output_of(items) == b"one\ntwo\n"


@pytest.mark.parametrize("fault,error,text", [
    (StreamFault(html=True), zezoruzi.ProtocolError, "bytes with no frame terminator"),
    (StreamFault(bad_base64=True), zezoruzi.ProtocolError, "an output event at offset 0 carried undecodable base64"),
    (StreamFault(status=404), zezoruzi.ProtocolError, "-> 404"),
    (StreamFault(status=401), zezoruzi.CredentialsError, "-> 401"),
], ids=["html page", "bad base64", "404", "401"])
def test_failures_that_end_the_stream_at_once(session, daemon, fault, error, text):
    handle = session.run(["echo", "x"])
    daemon.execs.streams.script(fault)
    with pytest.raises(error, match=text):
        asyncio.run(collect_async(handle.stream()))
    assert daemon.execs.streams.connections == 1


@pytest.mark.parametrize("consumer", ["stream", "stream async", "spawn"])
def test_undecodable_output_raises_in_its_place_and_ends_every_reader(session, daemon, consumer):
    handle = session.run(["sh", "-c", "echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three; sleep 0.3; echo four"])
    handle.wait(timeout=10)
    daemon.execs.streams.script(StreamFault(bad_base64=True, good_before_bad=2))
    text = "an output event at offset 8 carried undecodable base64"
    if consumer == "stream":
        stream = handle.stream()
        assert [i.data for i in (next(stream), next(stream))] == [b"one\n", b"two\n"]
        with pytest.raises(zezoruzi.ProtocolError, match=text):
            next(stream)
        assert next(stream, "end") == "end"
    elif consumer == "stream async":
        async def main():
            stream = handle.stream()
            got = [(await stream.__anext__()).data, (await stream.__anext__()).data]
            with pytest.raises(zezoruzi.ProtocolError, match=text):
                await stream.__anext__()
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()
            return got
        assert asyncio.run(main()) == [b"one\n", b"two\n"]
    else:
        process = session.spawn("ignored", exec_id=handle.exec_id)
        stdout, stderr = iter(process.stdout), iter(process.stderr)
        assert next(stdout) == b"one\n"
        # The stream failed before anything after it reached either side.
        with pytest.raises(zezoruzi.ProtocolError, match=text):
            next(stdout)
        assert next(stderr) == b"two\n"
        with pytest.raises(zezoruzi.ProtocolError, match=text):
            next(stderr)
        assert next(stdout, "end") == next(stderr, "end") == "end"
    assert daemon.execs.streams.connections == 1


def test_an_unknown_exec_is_not_retried(session, daemon):
    with pytest.raises(zezoruzi.ProtocolError) as caught:
        collect(session.exec("no/such exec%").stream())
    assert caught.value.wire_kind == "NotFound"
    assert daemon.received()[-1].path.startswith("/v1/exec/no%2Fsuch%20exec%25/stream?offset=0")


def test_a_daemon_gone_ends_the_stream_within_its_budget(session, daemon):
    handle = session.run(["sleep", "30"])
    daemon.execs.streams.script(StreamFault(stall_after=0))
    stream = handle.stream(max_reconnects=2, idle_timeout=0.5)
    time.sleep(0.1)
    daemon.execs.gone = True
    started = time.monotonic()
    with pytest.raises(zezoruzi.RetryableError, match="dropped 3 times"):
        next(stream)
    assert time.monotonic() - started < 2 * (0.5 + 4)


def test_two_threads_share_one_streams_items(session):
    handle = session.run(WRITER)
    stream = handle.stream()
    taken = [[], []]

    def take(i):
        for item in stream:
            taken[i].append(item)

    threads = [threading.Thread(target=take, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    everything = sorted(taken[0] + taken[1], key=lambda i: (i.offset, i.kind == "exit"))
    assert output_of(everything) == EXPECTED
    assert [i.kind for i in everything].count("exit") == 1


def test_a_cancelled_receive_loses_no_item(session):
    handle = session.run(["sh", "-c", "for i in 1 2 3 4 5; do echo $i; sleep 0.2; done"])

    async def main():
        stream = handle.stream()
        got = []
        while True:
            try:
                item = await asyncio.wait_for(stream.__anext__(), 0.05)
            except asyncio.TimeoutError:
                continue
            except StopAsyncIteration:
                return got
            got.append(item)

    assert output_of(asyncio.run(main())) == b"1\n2\n3\n4\n5\n"


def loopback_buffering():
    """Output bytes the two sockets of one loopback connection can hold once tuned: the receiver's
    buffer grows up to tcp_rmem's maximum (32 MiB on some machines), the sender's up to tcp_wmem's;
    base64 carries 3 bytes in 4."""
    def most(name):
        with open(f"/proc/sys/net/ipv4/{name}") as f:
            return int(f.read().split()[2])
    return (most("tcp_rmem") + most("tcp_wmem")) * 3 // 4


@pytest.mark.parametrize("consumer", ["handle.stream", "spawn.stdout"])
def test_a_reader_that_stops_stops_the_stream_after_a_bounded_amount(session, daemon, consumer):
    """The whole output waits in the daemon's ring; a reader that takes one item and pauses lets the
    client read only a bounded amount ahead of it (its own bound and the sockets' buffers), and then
    still gets every byte."""
    bound = loopback_buffering() + 4 * 1024 * 1024  # the client's read-ahead and the stand-in's buffer
    size = max(48 * 1024 * 1024, 2 * bound)
    handle = session.run(["head", "-c", str(size), "/dev/zero"], exec_id="flood")
    deadline = time.monotonic() + 30
    while handle.poll().phase == "running" and time.monotonic() < deadline:
        time.sleep(0.05)
    if consumer == "handle.stream":
        items = (i.data for i in session.exec("flood").stream() if i.kind == "output")
    else:
        items = iter(session.spawn("ignored", exec_id="flood").stdout)
    first = next(items)
    written, deadline = -1, time.monotonic() + 10
    while written != daemon.execs.streams.output_written and time.monotonic() < deadline:
        written = daemon.execs.streams.output_written
        time.sleep(0.3)
    assert written < bound
    total = len(first) + sum(len(chunk) for chunk in items)
    assert total == size


def test_dropping_the_stream_closes_its_connection_promptly(session, daemon):
    handle = session.run(["sleep", "30"])
    stream = handle.stream()
    deadline = time.monotonic() + 5
    while daemon.execs.streams.open == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert daemon.execs.streams.open == 1
    del stream
    gc.collect()
    deadline = time.monotonic() + 3
    while daemon.execs.streams.open and time.monotonic() < deadline:
        time.sleep(0.02)
    assert daemon.execs.streams.open == 0
    assert handle.poll().phase == "running"


def test_arguments_are_converted_before_anything_starts(session, daemon):
    handle = session.exec("x")
    for kwargs, error in [({"offset": -1}, OverflowError), ({"offset": "0"}, TypeError),
                          ({"reconnect": 1}, TypeError), ({"max_reconnects": 2**32}, OverflowError),
                          ({"error_on_gap": None}, TypeError), ({"idle_timeout": "1"}, TypeError),
                          ({"idle_timeout": -1.0}, zezoruzi.InvalidArgError)]:
        with pytest.raises(error):
            handle.stream(**kwargs)
    with pytest.raises(TypeError):
        handle.stream(0)
    assert daemon.execs.streams.connections == 0
    assert zezoruzi.ExecStream.__doc__.startswith("A Python iterator, and async iterator, over an exec's output.")
    for cls in (zezoruzi.ExecStream, zezoruzi.OutputChunk, zezoruzi.Gap, zezoruzi.Exit):
        with pytest.raises(TypeError):
            cls()
