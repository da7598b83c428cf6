"""A program ends or cancels while exec streams, spawned processes and runs to completion are open:
their pumps, drives and receives run on the runtime. Each shape runs as a program of its own, several times; every run must exit 0 with
nothing on stderr."""
import pytest

from test_exec_exit import env, run_many  # noqa: F401 (env is a fixture)

RUNS = 6

SHAPES = [
    ("daemon threads blocked in next() at exit", """
        for _ in range(3):
            s = session.run(["sh", "-c", "echo go; sleep 30"]).stream()
            threading.Thread(target=lambda s=s: [None for _ in s], daemon=True).start()
        time.sleep(0.3)
     """),
    ("streams left open and dropped unread", """
        kept = [session.run(["sh", "-c", "seq 1 100000; sleep 30"]).stream() for _ in range(3)]
        next(kept[0])
        for _ in range(3):
            session.run(["seq", "1", "100000"]).stream()
        time.sleep(0.2)
     """),
    ("spawned processes read from daemon threads at exit", """
        for _ in range(2):
            p = session.spawn(["sh", "-c", "seq 1 100000; seq 1 100000 >&2; sleep 30"])
            threading.Thread(target=lambda p=p: [None for _ in p.stdout], daemon=True).start()
        session.spawn(["sleep", "30"])
        time.sleep(0.3)
     """),
    ("daemon threads inside run_to_completion calling on_output at exit", """
        for _ in range(3):
            threading.Thread(target=lambda: session.run_to_completion(
                ["sh", "-c", "while true; do echo x; sleep 0.01; done"], on_output=lambda c: None),
                daemon=True).start()
        time.sleep(0.3)
     """),
    ("run_to_completion_async left pending when the loop ends", """
        async def main():
            for _ in range(3):
                asyncio.ensure_future(session.run_to_completion_async(
                    ["sh", "-c", "while true; do echo x; sleep 0.01; done"], on_output=lambda c: None))
            asyncio.ensure_future(session.run_to_completion_async(["sleep", "30"]))
            await asyncio.sleep(0.3)
        asyncio.run(main())
     """),
    ("async for left pending when the loop ends", """
        async def drain(stream):
            async for _ in stream:
                pass
        async def main():
            for _ in range(3):
                h = await session.run_async(["sh", "-c", "echo go; sleep 30"])
                asyncio.ensure_future(drain(h.stream()))
            await asyncio.sleep(0.3)
        asyncio.run(main())
     """),
]


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_program_ends_cleanly_with_streams_open(env, name, body):  # noqa: F811
    run_many(body, RUNS, env)


def test_cancelling_run_to_completion_at_random_moments_never_crashes(env):  # noqa: F811
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            finished = cancelled = 0
            for _ in range(60):
                call = session.run_to_completion_async(
                    ["sh", "-c", "for i in 1 2 3 4 5; do echo $i; sleep 0.003; done"], on_output=lambda c: None)
                try:
                    await asyncio.wait_for(call, random.choice([0.0005, 0.002, 0.008, 0.05, 10.0]))
                except asyncio.TimeoutError:
                    cancelled += 1
                else:
                    finished += 1
            assert finished > 0 and cancelled > 0, (finished, cancelled)
            print("ok")
        asyncio.run(main())
    """
    run_many(body, 3, env, timeout=240)


def test_cancelling_stream_receives_at_random_moments_never_crashes(env):  # noqa: F811
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            h = await session.run_async(["sh", "-c", "i=0; while [ $i -lt 400 ]; do echo $i; i=$((i+1)); sleep 0.002; done"])
            stream = h.stream()
            got, cancelled = [], 0
            while True:
                try:
                    item = await asyncio.wait_for(stream.__anext__(), random.choice([0.0005, 0.002, 0.008, 0.05]))
                except asyncio.TimeoutError:
                    cancelled += 1
                    continue
                except StopAsyncIteration:
                    break
                got.append(item)
            data = b"".join(i.data for i in got if i.kind == "output")
            assert data == "".join(f"{n}\\n" for n in range(400)).encode(), len(data)
            assert cancelled > 0
            # Receives abandoned with streams still open, then the loop ends.
            for _ in range(10):
                s = (await session.run_async(["sleep", "30"])).stream()
                asyncio.ensure_future(s.__anext__())
                p = await session.spawn_async(["sh", "-c", "echo x >&2; sleep 30"])
                asyncio.ensure_future(p.stdout.__anext__())
                asyncio.ensure_future(p.stderr.__anext__())
            await asyncio.sleep(0.05)
            print("ok")
        asyncio.run(main())
    """
    run_many(body, 3, env, timeout=240)
