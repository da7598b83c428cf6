"""An event stream's reconnect budget counts every lost connection since the stream began: a proxy
that cuts each connection after one event, or one that answers and then says nothing, ends the
stream after `max_reconnects + 1` connections instead of keeping it going for ever."""

import re

import pytest

import zezoruzi
from fakes.daemon_stream import StreamFault

# Output for longer than any case runs, one line at a time.
TICKER = ["sh", "-c", "while :; do echo tick; sleep 0.05; done"]
MAX_RECONNECTS = 2
IDLE = 0.3


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def via_stream(session):
    handle = session.run(TICKER)
    return handle.exec_id, lambda: list(handle.stream(max_reconnects=MAX_RECONNECTS, idle_timeout=IDLE))


def via_spawn(session):
    proc = session.spawn(TICKER, max_reconnects=MAX_RECONNECTS, idle_timeout=IDLE)
    return proc.exec_id, lambda: b"".join(proc.stdout)


@pytest.mark.parametrize("fault", [StreamFault(cut_after=1), StreamFault(stall_after=0)],
                         ids=["cut after one event", "silent"])
@pytest.mark.parametrize("consumer", [via_stream, via_spawn], ids=["handle.stream", "spawn.stdout"])
def test_a_stream_that_never_gets_far_ends_past_its_budget(session, daemon, fault, consumer):
    daemon.execs.streams.every = fault
    exec_id, drain = consumer(session)
    with pytest.raises(zezoruzi.RetryableError) as caught:
        drain()
    drops = MAX_RECONNECTS + 1
    assert caught.value.wire_kind is None
    assert re.fullmatch(rf"the stream of {re.escape(exec_id)} dropped {drops} times without an exit event; "
                        r"last good offset \d+", str(caught.value))
    assert daemon.execs.streams.connections == drops
