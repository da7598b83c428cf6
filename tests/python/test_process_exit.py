"""A user's program ends, forks and cancels while runtime work is in flight.

Each shape runs as a short Python program of its own, many times over: a crash at exit, an abort or a
hang never shows in the long-lived pytest process. Every run must end with its expected status and
nothing on stderr.
"""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Optional

import pytest

RUNS = 30
TIMEOUT = 60

# GCC 12's ThreadSanitizer holds none of its allocator's locks across fork(): a child forked while
# another thread of the parent refills its allocation cache waits on that lock forever, inside the
# sanitizer. A program that forks with runtime threads at work cannot run reliably under it.
UNDER_THREAD_SANITIZER = "libtsan" in os.environ.get("LD_PRELOAD", "")
UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

# Imported first in every program: the module, a client for the fake, and a VM it knows.
PRELUDE = """
import asyncio, os, random, sys, threading, time
import zezoruzi
plane = zezoruzi.ControlPlane(zezoruzi.Region.us_east_1())
"""


def run_program(body: str, *, prelude: str = PRELUDE, timeout: float = TIMEOUT,
                env: Optional[dict] = None) -> subprocess.CompletedProcess:
    source = prelude + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout,
                          env=env if env is not None else os.environ.copy())


def run_many(body: str, runs: int, *, status: int = 0, prelude: str = PRELUDE, stdout: str = "",
             env: Optional[dict] = None) -> None:
    """Runs the program `runs` times (a few at once) and requires `status` and a clean stderr each time."""
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_program(body, prelude=prelude, env=env), range(runs)))
    for i, proc in enumerate(results):
        assert proc.returncode == status and proc.stderr == "", (
            f"run {i} of {runs}: exit status {proc.returncode} (expected {status}), stderr:\n{proc.stderr[-3000:]}")
        assert proc.stdout == stdout, f"run {i}: stdout {proc.stdout!r}"


@pytest.fixture
def vm(control_plane):
    control_plane.add_vm("zr-1")
    return control_plane


# The shapes in which a program ends with runtime work behind it: (name, program, exit status).
EXIT_SHAPES = [
    ("gather then exit", """
        async def main():
            vms = await asyncio.gather(*(plane.get_async("zr-1") for _ in range(20)))
            assert [v.id for v in vms] == ["zr-1"] * 20
        asyncio.run(main())
     """, 0),
    ("threads with loops, joined, then exit", """
        def loop():
            async def main():
                for _ in range(10):
                    assert (await plane.get_async("zr-1")).id == "zr-1"
            asyncio.run(main())
        threads = [threading.Thread(target=loop) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
     """, 0),
    ("daemon thread inside a blocking call at exit", """
        threading.Thread(target=lambda: plane.get("zr-1"), daemon=True).start()
        time.sleep(0.05)
     """, 0),
    ("daemon thread looping over calls at exit", """
        def loop():
            while True:
                plane.get("zr-1")
        for _ in range(2):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
     """, 0),
    ("daemon thread looping over awaited calls at exit", """
        def loop():
            async def main():
                while True:
                    await asyncio.gather(plane.get_async("zr-1"), plane.get_async("zr-1"))
            asyncio.run(main())
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
     """, 0),
    ("sys.exit from a task with awaited calls pending", """
        async def main():
            pending = [asyncio.ensure_future(plane.get_async("zr-1")) for _ in range(10)]
            await asyncio.sleep(0.01)
            sys.exit(3)
        asyncio.run(main())
     """, 3),
]


@pytest.mark.parametrize("name,body,status", EXIT_SHAPES, ids=[s[0] for s in EXIT_SHAPES])
def test_the_program_ends_cleanly_with_runtime_work_behind_it(vm, name, body, status):
    vm.latency = 0.003  # answers arrive while the program is ending
    run_many(body, RUNS, status=status)


@pytest.fixture
def loading_trust(vm, monkeypatch, tmp_path):
    """Programs whose clients take a while to build: their trust bundle is long."""
    bundle = tmp_path / "bundle.pem"
    bundle.write_text(Path(vm.ca_path).read_text() * 150)
    monkeypatch.setenv("AWS_CA_BUNDLE", str(bundle))
    return vm


# Threads building clients over and over, until the program ends.
BUILDERS = """
def build():
    while True:
        zezoruzi.ControlPlane(plane.region)
for _ in range(6):
    threading.Thread(target=build, daemon=True).start()
"""


def test_clients_still_being_built_at_exit_never_crash(loading_trust, monkeypatch):
    # Building a client loads the trust store through the TLS library, on the caller's thread or the
    # runtime's, while the library's own exit handler frees its tables. Freed memory is filled (glibc)
    # so that a read of it after that cleanup crashes the program instead of passing unseen.
    monkeypatch.setenv("MALLOC_PERTURB_", "165")
    body = BUILDERS + """
async def main():
    building = [asyncio.ensure_future(zezoruzi.ControlPlane.create_async(plane.region)) for _ in range(6)]
    await asyncio.sleep(random.random() * 0.3)
asyncio.run(main())
"""
    run_many(body, 12)


def test_an_awaited_call_made_from_an_atexit_handler_completes(vm):
    # Registered before the module is imported, so the handler runs after the module's own exit hook.
    prelude = """
import asyncio, atexit
def at_exit():
    import zezoruzi
    plane = zezoruzi.ControlPlane(zezoruzi.Region.us_east_1())
    async def one():
        return await plane.get_async("zr-1")
    print(asyncio.run(one()).id, plane.get("zr-1").id)
atexit.register(at_exit)
import zezoruzi
zezoruzi.ControlPlane(zezoruzi.Region.us_east_1()).get("zr-1")
"""
    run_many("", 5, prelude=prelude, stdout="zr-1 zr-1\n")


def test_cancelling_awaited_calls_at_random_moments_never_crashes(vm):
    vm.latency = 0.002
    body = """
        random.seed(int(os.environ["SEED"]))
        async def main():
            answered = cancelled = 0
            for _ in range(1500):
                try:
                    got = await asyncio.wait_for(plane.get_async("zr-1"), random.choice([0.0005, 0.001, 0.002, 0.003, 0.004]))
                except asyncio.TimeoutError:
                    cancelled += 1
                else:
                    assert got.id == "zr-1"
                    answered += 1
            for _ in range(150):
                tasks = [asyncio.ensure_future(plane.get_async("zr-1")) for _ in range(10)]
                await asyncio.sleep(random.random() * 0.004)
                victims = set(random.sample(range(10), 5))
                for i in victims:
                    tasks[i].cancel()
                for i, task in enumerate(tasks):
                    try:
                        got = await task
                    except asyncio.CancelledError:
                        assert i in victims, "a call nobody cancelled was cancelled"
                        cancelled += 1
                    else:
                        assert got.id == "zr-1", got
                        answered += 1
            assert answered > 0 and cancelled > 0, (answered, cancelled)
            print("ok")
        asyncio.run(main())
    """
    procs = []
    with ThreadPoolExecutor(max_workers=3) as pool:
        for seed in range(3):
            env = dict(os.environ, SEED=str(seed))
            source = PRELUDE + textwrap.dedent(body)
            procs.append(pool.submit(subprocess.run, [sys.executable, "-c", source], capture_output=True,
                                     text=True, timeout=240, env=env))
    for seed, future in enumerate(procs):
        proc = future.result()
        assert proc.returncode == 0 and proc.stderr == "" and proc.stdout == "ok\n", (
            f"seed {seed}: exit status {proc.returncode}, stdout {proc.stdout!r}, stderr:\n{proc.stderr[-3000:]}")


def test_a_forked_child_is_refused_clients_made_before_the_fork_and_can_make_its_own(vm):
    body = """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on newer CPython
        assert plane.get("zr-1").id == "zr-1"
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                plane.get("zr-1")
                code = 10
            except zezoruzi.PreconditionError as e:
                if "fork" not in str(e) or "spawn" not in str(e):
                    print(e)
                    code = 11
            async def awaited():
                return await plane.get_async("zr-1")
            try:
                asyncio.run(awaited())
                code = 12
            except zezoruzi.PreconditionError:
                pass
            fresh = zezoruzi.ControlPlane(zezoruzi.Region.us_east_1())
            if fresh.get("zr-1").id != "zr-1":
                code = 13
            async def fresh_awaited():
                return await fresh.get_async("zr-1")
            if asyncio.run(fresh_awaited()).id != "zr-1":
                code = 14
            sys.stdout.flush()
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), plane.get("zr-1").id)
    """
    proc = run_program(body, timeout=30)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert proc.stdout == "0 zr-1\n"
