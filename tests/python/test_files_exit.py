"""A program ends or cancels while keepalives run and transfers are in flight. Each shape runs as a
program of its own, several times; every run must exit 0 with nothing on stderr."""
import os

import pytest

from fakes.daemon_files import TransferFaults
from test_session_exit import env, run_many  # noqa: F401 - the fixture

RUNS = 6

SHAPES = [
    ("keepalives running at exit, one held, one dropped, one in a with block", """
        kept = direct.keep_awake(interval=1)
        direct.keep_awake(interval=1)
        attached.keep_awake(interval=1, max_duration=30)
        with direct.keep_awake():
            time.sleep(0.05)
        time.sleep(0.1)
     """),
    ("transfers in flight on daemon threads at exit", """
        data = os.urandom(4 * 1024 * 1024)
        def up():
            while True:
                direct.upload_file("/exit/blob", data)
        def down():
            while True:
                try:
                    direct.download_file("/exit/blob")
                except zezoruzi.ProtocolError:
                    pass
        for target in (up, down, up):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.3)
     """),
    ("awaited transfers, syncs and keepalive waits cancelled or left pending", """
        import tempfile, pathlib
        tree = pathlib.Path(tempfile.mkdtemp())
        for i in range(50):
            (tree / f"f{i}").write_bytes(os.urandom(20000))
        (tree / "back").mkdir()  # a download into a directory that is not there fails, unread
        async def main():
            k = attached.keep_awake()
            waits = [asyncio.ensure_future(k.wait_async()) for _ in range(3)]
            syncs = [asyncio.ensure_future(direct.sync_dir_async(tree)) for _ in range(2)]
            up = asyncio.ensure_future(direct.upload_file_async("/exit/a", os.urandom(1 << 20)))
            await asyncio.sleep(0.05)
            up.cancel()
            syncs[0].cancel()
            asyncio.ensure_future(direct.download_dir_async("/", tree / "back", ["**"]))
            asyncio.ensure_future(k.stop_async())
            await asyncio.sleep(0.01)
        asyncio.run(main())
     """),
    ("awaited downloads and uploads cancelled mid-body at random, some left in flight", """
        async def main():
            await direct.upload_file_async("/exit/big", os.urandom(8 << 20))
            for _ in range(20):
                tasks = [asyncio.ensure_future(call) for call in (
                    direct.download_file_async("/exit/big"), direct.download_tar_async("/exit"),
                    direct.upload_file_async("/exit/up", os.urandom(1 << 20)))]
                await asyncio.sleep(random.random() * 0.03)
                for task in tasks:
                    task.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
            for _ in range(3):
                asyncio.ensure_future(direct.download_file_async("/exit/big"))
            await asyncio.sleep(0.005)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_with_file_work_in_flight(env, daemon, name, body):
    daemon.files.faults = TransferFaults(every=0.01)
    run_many(body, RUNS, env)
