"""The runtime bridge: blocking calls with the interpreter lock released, and coroutine objects."""
import asyncio
import contextlib
import gc
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest


def test_runtime_is_built_once_and_its_threads_are_named():
    # In an interpreter of its own: in this one, the blocking pool may still be growing or shrinking
    # with the work of earlier tests, and its threads bear the same name.
    code = """
import os, time
import _zz_testkit as kit

def runtime_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names.count("zezoruzi-py")

kit.sleep(0)
deadline = time.monotonic() + 5
while runtime_threads() < kit.worker_count() and time.monotonic() < deadline:
    time.sleep(0.01)  # workers name themselves as they start
first = runtime_threads()
assert first >= kit.worker_count() >= 2, (first, kit.worker_count())
for _ in range(20):
    kit.sleep(0)
assert runtime_threads() <= first + 1, (runtime_threads(), first)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


@contextlib.contextmanager
def other_thread_progress():
    """A Python thread counting its turns while the body runs; yields the list it appends to."""
    progress = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            progress.append(1)
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        yield progress
    finally:
        stop.set()
        spinner.join()


def test_other_python_threads_run_while_a_call_blocks(kit):
    with other_thread_progress() as progress:
        before = len(progress)
        kit.sleep(0.2)
        during = len(progress) - before
    assert during > 10


def test_blocking_from_every_worker_at_once_completes(kit):
    n = kit.worker_count() * 2
    assert kit.block_from_workers(n) == n


def test_blocking_inside_a_single_threaded_executor_panics(kit):
    with pytest.raises(BaseException) as caught:
        kit.block_in_current_thread_executor()
    assert not isinstance(caught.value, Exception)
    assert str(caught.value) == "can call blocking only when running on the multi-threaded runtime"


def test_blocking_results_and_errors(kit):
    assert kit.add(2, 3) == 5
    with pytest.raises(OverflowError):
        kit.add(-1, 3)


@pytest.mark.parametrize("call", ["blocking", "awaited"])
def test_panic_in_an_operation_reaches_python_as_the_panic_exception(kit, call):
    with pytest.raises(BaseException) as caught:
        if call == "blocking":
            kit.panicking()
        else:
            asyncio.run(kit.panicking_async())
    assert not isinstance(caught.value, Exception)
    assert str(caught.value) == "invariant broken inside a task"


def test_a_task_that_ends_without_a_result_panics(kit):
    with pytest.raises(BaseException) as caught:
        kit.cancelled_join()
    assert not isinstance(caught.value, Exception)
    text = str(caught.value)
    assert text.startswith("a task on the shared runtime ended without a result: task ")
    assert text.endswith(" was cancelled")


def test_coroutine_objects_are_named_and_recognised(kit):
    coro = kit.add_async(1, 2)
    try:
        assert coro.__name__ == "add_async" and coro.__qualname__ == "add_async"
        assert asyncio.iscoroutine(coro)
    finally:
        coro.close()


def test_awaited_result_and_error_on_the_loop(kit):
    async def main():
        return await kit.add_async(20, 22), await asyncio.gather(kit.add_async(1, 1), kit.add_async(2, 2))

    assert asyncio.run(main()) == (42, [2, 4])


def test_conversion_errors_come_from_the_await_and_binding_errors_from_the_call(kit):
    with pytest.raises(TypeError):
        kit.add_async(1)  # binding: raised by the call itself
    coro = kit.add_async("x", 1)  # conversion: raised when awaited

    async def main():
        await coro

    with pytest.raises(TypeError) as caught:
        asyncio.run(main())
    assert caught.value.__notes__ == ["while processing 'a'"]


def test_twins_over_one_body_keep_their_own_names(kit):
    # tick_abortable_async and tick_detached_async run the same body, cancelled two ways.
    for name in ["tick_abortable_async", "tick_detached_async"]:
        coro = getattr(kit, name)(0.01)
        assert coro.__name__ == coro.__qualname__ == name
        coro.close()
        with pytest.raises(TypeError) as caught:
            getattr(kit, name)()
        assert str(caught.value) == f"{name}() missing 1 required positional argument: 'seconds'"


def test_a_second_callable_over_one_body_is_refused(kit):
    with pytest.raises(BaseException) as caught:
        kit.define_second_function_over_one_body()
    assert not isinstance(caught.value, Exception)
    assert str(caught.value) == (
        "one body serves both text and text_again of the same owner: give each callable its own body")
    assert kit.text("x") == "x"


def test_a_coroutine_never_awaited_starts_nothing(kit):
    before = kit.started()
    coro = kit.tick_abortable_async(0.01)
    del coro
    assert kit.started() == before


def test_awaiting_twice_is_refused(kit):
    async def main():
        coro = kit.add_async(1, 1)
        assert await coro == 2
        await coro

    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(main())


async def _cancel_after(coro, wait, settle):
    task = asyncio.ensure_future(coro)
    # With no wait the task has taken only its first step: its call still waits for the turn's end.
    await asyncio.sleep(wait)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(settle)


@pytest.mark.parametrize(
    "kind, wait, ticks_added",
    [
        ("abortable", 0.05, 0),  # cancelled while running: stopped
        ("detached", 0.05, 1),  # cancelled while running: runs to its end
        ("abortable", 0, 0),  # cancelled before its turn ended: never runs
        ("detached", 0, 1),  # cancelled before its turn ended: still runs to its end
    ],
)
def test_cancelling_an_awaitable_stops_or_detaches_its_task(kit, kind, wait, ticks_added):
    before = kit.ticks()
    tick = getattr(kit, f"tick_{kind}_async")
    asyncio.run(_cancel_after(tick(0.2), wait, 0.4))
    assert kit.ticks() == before + ticks_added


def test_wait_for_and_create_task(kit):
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(kit.sleep_async(5), 0.05)
        task = asyncio.create_task(kit.add_async(3, 4))
        return await task

    assert asyncio.run(main()) == 7


def test_many_concurrent_awaitables_from_one_loop(kit):
    async def main():
        return await asyncio.gather(*(kit.add_async(i, i) for i in range(200)))

    assert asyncio.run(main()) == [2 * i for i in range(200)]


def test_awaitables_from_several_threads_and_loops(kit):
    results = []

    def worker(i):
        results.append(asyncio.run(kit.add_async(i, 1)))
        results.append(kit.add(i, 2))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == sorted([i + 1 for i in range(8)] + [i + 2 for i in range(8)])


def test_a_locked_read_waits_without_holding_the_interpreter_lock(kit):
    assert kit.locked_read() is not None  # uncontended: taken at once

    async def main():
        holder = asyncio.ensure_future(kit.hold_lock_async(0.3, 7))
        await asyncio.sleep(0.05)  # the task now holds the lock
        with other_thread_progress() as progress:
            value = await asyncio.to_thread(kit.locked_read)
        await holder
        return value, len(progress)

    value, spins = asyncio.run(main())
    assert value == 7  # the read waited for the holder to finish
    assert spins > 10


def test_ordinary_work_releases_every_reference_it_holds(kit):
    # A reference is left unreleased only where the thread may not touch Python (see the exit
    # tests); calls, awaits, cancellations and errors on every kind of thread release all of theirs.
    before = kit.references_left()

    async def main():
        await asyncio.gather(*(kit.add_async(i, i) for i in range(50)))
        for kind in ("abortable", "detached"):
            await _cancel_after(getattr(kit, f"tick_{kind}_async")(0.05), 0, 0.1)
        with pytest.raises(OverflowError):
            await kit.add_async(-1, 0)
        with pytest.raises(TypeError):
            await kit.add_async("x", 0)

    def worker():
        asyncio.run(main())
        assert kit.add(1, 2) == 3

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    asyncio.run(main())
    assert kit.references_left() == before == 0


def test_what_a_task_held_is_let_go_when_it_ends_after_its_loop_is_gone(kit):
    # A detached task keeps its arguments until it ends, then hands them to its loop to release; a
    # loop that is gone by then cannot, and they are released at once instead of never.
    class Seconds(float):
        pass

    seconds = Seconds(0.3)
    held = weakref.ref(seconds)

    async def main():
        await _cancel_after(kit.tick_detached_async(seconds), 0.05, 0)

    asyncio.run(main())
    del seconds
    gc.collect()
    deadline = time.monotonic() + 5
    while held() is not None:
        assert time.monotonic() < deadline, "the task's argument was never released"
        time.sleep(0.01)
