"""Transfers that end early, and downloads written in place. An awaited upload sends the caller's
bytes in place, so one cancelled midway must leave the stand-in with all of them or nothing, even
when the caller drops them at once; a download's bytes object, written as the body arrives, is
released once its transfer has ended when the call is cancelled or fails, and comes back whole from
threads, tasks and bodies of undeclared length."""

import asyncio
import hashlib
import os
import threading
import tracemalloc

import pytest

import zezoruzi
from fakes.daemon_files import TransferFaults

MIB = 1024 * 1024


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def test_a_cancelled_awaited_upload_lands_whole_or_not_at_all(session, daemon):
    delays = [0, 0.005, 0.02, 0.05, 0.1, 0.2, 0.4]
    digests = {}

    async def main():
        daemon.files.faults = TransferFaults(every=0.01, transfers=len(delays))
        for i, delay in enumerate(delays):
            data = os.urandom(4 * MIB)
            digests[i] = hashlib.sha256(data).digest()
            task = asyncio.ensure_future(session.upload_file_async(f"/cancel/{i}", data))
            await asyncio.sleep(delay)
            task.cancel()
            del data  # the task holds the only reference now
            # Memory released early would be written over by these.
            filler = [os.urandom(256 * 1024) for _ in range(32)]
            try:
                await task
            except asyncio.CancelledError:
                pass
            del filler
        await asyncio.sleep(1)  # the stand-in ends the cut requests

    asyncio.run(main())
    landed = 0
    for i in digests:
        target = daemon.root / "cancel" / str(i)
        if target.exists():
            landed += 1
            assert hashlib.sha256(target.read_bytes()).digest() == digests[i], i
    assert landed < len(delays)
    # The session goes on working.
    session.upload_file("/cancel/after", b"after")
    assert session.download_file("/cancel/after") == b"after"


def held_above(base):
    return tracemalloc.get_traced_memory()[0] - base


def test_a_download_cancelled_or_failing_midway_releases_its_bytes(session, daemon):
    (daemon.root / "big").write_bytes(os.urandom(16 * MIB))

    async def main(base):
        daemon.files.faults = TransferFaults(every=0.01, transfers=3)
        for delay in (0.05, 0.1, 0.2):
            task = asyncio.ensure_future(session.download_file_async("/big"))
            await asyncio.sleep(delay)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        daemon.files.faults = TransferFaults(cut_after=4 * MIB)
        with pytest.raises(zezoruzi.RetryableError):
            await session.download_file_async("/big")
        # Released on this loop's thread once each transfer has ended.
        for _ in range(100):
            if held_above(base) < 4 * MIB:
                break
            await asyncio.sleep(0.05)

    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        asyncio.run(main(base))
        assert held_above(base) < 4 * MIB
        daemon.files.faults = TransferFaults(cut_after=4 * MIB)
        with pytest.raises(zezoruzi.RetryableError):
            session.download_file("/big")
        assert held_above(base) < 4 * MIB
    finally:
        tracemalloc.stop()


def test_downloads_come_back_whole_from_threads_tasks_and_undeclared_lengths(session, daemon):
    files = {f"/many/{i}": os.urandom(MIB + i * 4099) for i in range(8)}
    for path, data in files.items():
        (daemon.root / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (daemon.root / path.lstrip("/")).write_bytes(data)

    async def gathered():
        return await asyncio.gather(*(session.download_file_async(p) for p in files))

    assert asyncio.run(gathered()) == list(files.values())

    got = {}
    threads = [threading.Thread(target=lambda p=p: got.__setitem__(p, session.download_file(p))) for p in files]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == files

    daemon.files.faults = TransferFaults(undeclared=True, transfers=2)
    assert session.download_file("/many/3") == files["/many/3"]
    assert asyncio.run(session.download_file_async("/many/5")) == files["/many/5"]
    assert daemon.files.faults is None  # both took the fault
