"""Session.keep_awake against the daemon stand-in: the defaults and refusals, the ways a keepalive
ends, the handle's stop, wait and context managers, blocking and awaited."""

import asyncio
import gc
import time

import pytest

import zezoruzi
from fakes.daemon import Script


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def polls(daemon):
    return len(daemon.received("/v1/health"))


def until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.01)


REFUSALS = [
    ({"idle_window": 59.5}, zezoruzi.InvalidArgError,
     "idle window 59.5s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"),
    ({"interval": 0.999}, zezoruzi.InvalidArgError, "keepalive interval 0.999s is below 1s"),
    ({"interval": 30.5, "idle_window": 60}, zezoruzi.InvalidArgError,
     "keepalive interval 30.5s exceeds half the 60s idle window, so one missed poll could let the VM suspend; "
     "pass a shorter interval or the VM's actual window"),
    ({"max_duration": 0}, zezoruzi.InvalidArgError, "keepalive max duration must be positive"),
    ({"max_duration": -1}, zezoruzi.InvalidArgError,
     "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"),
    ({"tolerated_errors": 2 ** 32}, OverflowError, "out of range integral type conversion attempted"),
    ({"while_busy": 1}, TypeError, "while_busy"),
    ({"interval": "1"}, TypeError, "interval"),
]


@pytest.mark.parametrize("kwargs,error,message", REFUSALS)
def test_refusals_start_nothing(session, daemon, kwargs, error, message):
    with pytest.raises(error, match=None) as raised:
        session.keep_awake(**kwargs)
    assert message in " ".join([str(raised.value), *getattr(raised.value, "__notes__", [])])
    time.sleep(0.05)
    assert polls(daemon) == 0


def test_accepted_bounds_and_the_first_poll_at_once(session, daemon):
    # Each keepalive polls at once, long before its interval (up to 30 s) comes round; a stop may
    # abandon a poll in flight, so each is stopped only once its poll has arrived.
    for kwargs in [{}, {"idle_window": 60.5}, {"interval": 1}, {"interval": 30, "idle_window": 60}]:
        before = polls(daemon)
        k = session.keep_awake(**kwargs)
        assert k.running and repr(k) == "KeepAwake(running=true)"
        until(lambda: polls(daemon) > before)
        report = k.stop()
        assert report.end == "stopped" and not k.running


def test_while_busy_ends_at_the_first_idle_answer(session, daemon):
    k = session.keep_awake(while_busy=True)
    report = k.wait(10)
    assert (report.end, report.polls, report.last_busy) == ("idle", 1, False)
    again = k.stop()
    assert (again.end, again.polls) == ("idle", 1) and again is not report
    assert repr(again).startswith('KeepAwakeReport(end="idle", polls=1, last_busy=Some(false), elapsed_sec=')


def test_max_duration_ends_it_without_a_second_poll(session, daemon):
    k = session.keep_awake(max_duration=1.5)
    report = k.wait()
    assert (report.end, report.polls) == ("elapsed", 1)
    assert 1.5 <= report.elapsed_sec < 4


def test_failures_end_it_and_are_raised(session, daemon):
    daemon.script("/v1/health", Script(status=401, body=b'{"error":"unauthorized"}'))
    k = session.keep_awake(tolerated_errors=3)
    with pytest.raises(zezoruzi.CredentialsError):
        k.wait(10)
    assert not k.running
    with pytest.raises(zezoruzi.CredentialsError):
        k.stop()
    daemon.script("/v1/health", Script(status=503, body=b"busy"))
    k = session.keep_awake(tolerated_errors=0)
    with pytest.raises(zezoruzi.RetryableError):
        asyncio.run(k.wait_async())


def test_a_wait_that_times_out_leaves_it_running(session):
    k = session.keep_awake()
    assert k.wait(0.1) is None and k.running
    assert asyncio.run(k.wait_async(0.1)) is None and k.running
    with pytest.raises(TypeError, match="timeout"):
        asyncio.run(k.wait_async("soon"))
    first, second = k.stop(), k.stop()
    assert (first.end, first.polls, first.last_busy) == (second.end, second.polls, second.last_busy)


def test_context_managers_stop_and_never_mask_an_exception(session, daemon):
    with session.keep_awake() as k:
        until(lambda: polls(daemon) == 1)  # so that no abandoned poll takes the scripted answer
    assert not k.running
    daemon.script("/v1/health", Script(status=401, body=b"no"))
    with pytest.raises(ValueError):
        with session.keep_awake() as k:
            until(lambda: not k.running)  # ended with the poll's failure
            raise ValueError("the block's own")
    daemon.script("/v1/health", Script(status=401, body=b"no"))
    with pytest.raises(zezoruzi.CredentialsError):
        with session.keep_awake() as k:
            time.sleep(0.2)

    async def awaited():
        async with session.keep_awake() as k:
            assert k.running
        assert not k.running
        stopping = k.stop_async()
        assert (await stopping).end == "stopped"

    asyncio.run(awaited())


def test_dropping_the_handle_stops_it(session, daemon):
    k = session.keep_awake(interval=1)
    time.sleep(0.1)
    del k
    gc.collect()
    time.sleep(1.5)
    seen = polls(daemon)
    time.sleep(1.5)
    assert polls(daemon) == seen == 1
