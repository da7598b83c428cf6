"""A task awaiting work on the runtime lives until the work delivers, though user code kept no
reference to it: the cycle collector must not free it mid-flight. Each shape holds its work behind
a gate file, drops the task, collects, then opens the gate (or leaves the task pending for
asyncio.run to cancel) and must exit 0 with nothing on stderr."""
import textwrap

import pytest

from test_exec_exit import env, run_many  # noqa: F401 (env is a fixture)

# Each shape defines `started(gated_argv)` (the task to drop, made from a command that waits for
# the gate) and `check(result)`. A gated command blocks until the gate file exists.
SHAPES = [
    ("a handle's wait", """
        async def started(argv):
            h = await session.run_async(argv)
            return asyncio.ensure_future(h.wait_async(30))
        def check(done):
            assert (done.phase, done.stdout) == ("exited", "out\\n"), done
     """),
    ("an exec stream's next item", """
        async def started(argv):
            h = await session.run_async(argv)
            return asyncio.ensure_future(h.stream().__anext__())
        def check(item):
            assert (item.kind, item.data) == ("output", b"out\\n"), item
     """),
    ("a spawned process's next stdout chunk", """
        async def started(argv):
            p = await session.spawn_async(argv)
            return asyncio.ensure_future(p.stdout.__anext__())
        def check(chunk):
            assert chunk == b"out\\n", chunk
     """),
]

DRIVER = """
import gc, tempfile, weakref

def gated(path):
    return ["sh", "-c", 'while [ ! -e "$0" ]; do sleep 0.01; done; echo out', path]

async def main():
    with tempfile.TemporaryDirectory() as gates:
        answered, abandoned = os.path.join(gates, "answered"), os.path.join(gates, "abandoned")
        results = []
        task = await started(gated(answered))
        task.add_done_callback(lambda t: results.append(t.result()))
        alive = weakref.ref(task)
        # Left waiting when the loop ends: asyncio.run cancels it, and it must end quietly.
        left = weakref.ref(await started(gated(abandoned)))
        await asyncio.sleep(0.05)  # both tasks take their first step and wait
        del task
        for _ in range(3):
            gc.collect()
        assert alive() is not None and left() is not None, "a waiting task was collected"
        open(answered, "w").close()
        for _ in range(1000):
            if results:
                break
            await asyncio.sleep(0.01)
        assert len(results) == 1, results
        check(results[0])
        print("ok")

asyncio.run(main())
"""


@pytest.mark.parametrize("name,body", SHAPES, ids=[s[0] for s in SHAPES])
def test_a_dropped_task_awaiting_runtime_work_still_gets_its_result(env, name, body):  # noqa: F811
    run_many(textwrap.dedent(body) + DRIVER, 2, env)
