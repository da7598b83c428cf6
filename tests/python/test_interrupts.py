"""A user's program stops a blocking call: Ctrl-C (or any signal handler that raises) reaches it
within a second, the work stops as cancelling the awaitable twin would, and the program goes on.

Each shape runs as a program of its own, many times: the signal comes from a timer thread of the
program 0.3 s into the call, the program checks that the call raised within a second of it, makes
one more call that must work, and exits 0 with nothing on stderr.
"""
import json
import os

import pytest

from fakes.control_plane import ACCOUNT, delay
from fakes.daemon_files import TransferFaults
from fakes.release_server import Action
from provision_kit import TAG, elf, serve_checksummed
from test_process_exit import UNDER_ADDRESS_SANITIZER, UNDER_THREAD_SANITIZER, run_many as run_programs

RUNS = 30

HELPERS = """
import asyncio, os, signal, sys, threading, time
import zezoruzi

def signal_in(seconds, signum=signal.SIGINT):
    sent = []
    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signum)
    threading.Timer(seconds, fire).start()
    return sent

def interrupted(call, raised=KeyboardInterrupt):
    sent = signal_in(0.3)
    try:
        call()
    except raised as e:
        late = time.monotonic() - sent[0]
        assert late < 1.0, f"the call raised {late:.2f}s after the signal"
        return e
    raise AssertionError("the call ended before the signal came")
"""

DAEMON_PRELUDE = HELPERS + """
session = zezoruzi.Session.direct(os.environ["ZZ_DAEMON"], os.environ["ZZ_TOKEN"])
"""

CONTROL_PRELUDE = HELPERS + """
REGION = zezoruzi.Region.us_east_1()
IMAGE = os.environ["ZZ_IMAGE"]
plane = zezoruzi.ControlPlane(REGION)
"""


def run_many(prelude: str, body: str, env: dict, runs: int = RUNS, status: int = 0) -> None:
    run_programs(body, runs, prelude=prelude, env=env, status=status)


@pytest.fixture
def daemon_env(daemon):
    return dict(os.environ, ZZ_DAEMON=daemon.url, ZZ_TOKEN=daemon.agent_token)


@pytest.fixture
def control_env(control_plane):
    control_plane.add_vm("zr-1")
    return dict(os.environ, ZZ_IMAGE=f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base")


# Blocking calls on the daemon session: (name, program).
DAEMON_SHAPES = [
    ("run_sync, whose exec goes on in the VM where the note says", """
        error = interrupted(lambda: session.run_sync(["sleep", "10"], exec_id=f"slept-{os.getpid()}"))
        assert f'Session.exec("slept-{os.getpid()}") reaches it' in error.__notes__[0], error.__notes__
        assert session.exec(f"slept-{os.getpid()}").poll().phase == "running"
        assert session.run_sync(["echo", "next"]).stdout == "next\\n"
     """),
    ("next on an exec stream, which then goes on where it was", """
        stream = session.run(["sh", "-c", "echo before; sleep 1.2; echo after"]).stream()
        assert next(stream).data == b"before\\n"
        interrupted(lambda: next(stream))
        rest = b"".join(e.data for e in stream if e.kind == "output")
        assert rest == b"after\\n", rest
     """),
    ("next on a spawned process's output, which then goes on where it was", """
        process = session.spawn(["sh", "-c", "echo before; sleep 1.2; echo after"])
        assert next(process.stdout) == b"before\\n"
        interrupted(lambda: next(process.stdout))
        assert b"".join(process.stdout) == b"after\\n"
     """),
    ("run_to_completion, whose exec goes on in the VM", """
        error = interrupted(lambda: session.run_to_completion(["sh", "-c", "echo started; sleep 10"],
                                                              on_output=lambda chunk: None))
        assert "keeps running in the VM" in error.__notes__[0]
        assert session.run_sync(["true"]).exit_code == 0
     """),
    ("KeepAwake.wait without a time limit", """
        keep = session.keep_awake()
        interrupted(keep.wait)
        keep.stop()
     """),
]


@pytest.mark.parametrize("name,body", DAEMON_SHAPES, ids=[s[0] for s in DAEMON_SHAPES])
def test_ctrl_c_stops_a_blocking_daemon_call(daemon_env, name, body):
    run_many(DAEMON_PRELUDE, body, daemon_env)


def test_ctrl_c_stops_a_plain_http_call_whose_thread_waits_on_the_socket_itself():
    # A blocking call over plain HTTP reads and writes its socket on the calling thread: the signal
    # must reach it there too. The program serves the control plane itself: one VM answers at once,
    # another never.
    body = json.dumps({"zizorirId": "vm-quick", "state": "RUNNING", "endpoint": "vm-quick.example.invalid",
                       "imageArn": "arn:aws:lambda:us-east-1:123456789012:zizorir-image/web", "imageVersion": "1",
                       "idlePolicy": {"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 600,
                                      "autoResumeEnabled": False},
                       "maximumDurationInSeconds": 3600, "startedAt": 1700000000.25})
    env = dict(os.environ, AWS_ACCESS_KEY_ID="AKIDEXAMPLE", AWS_SECRET_ACCESS_KEY="secret",
               AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull)
    env.pop("AWS_PROFILE", None)
    run_many(HELPERS + f"""
import http.server
BODY = {body!r}.encode()

class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if "vm-silent" in self.path:
            time.sleep(30)
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
os.environ["AWS_ENDPOINT_URL_LAMBDA"] = f"http://127.0.0.1:{{server.server_address[1]}}"
plane = zezoruzi.ControlPlane(zezoruzi.Region.us_east_1())
""", """
        assert plane.get("vm-quick").state == "RUNNING"
        interrupted(lambda: plane.get("vm-silent"))
        assert plane.get("vm-quick").state == "RUNNING"
    """, env)


def test_ctrl_c_stops_a_64_mib_upload_which_is_then_whole_or_absent(daemon, daemon_env):
    # A slow reader on the daemon's side, so that the signal comes while the body is on its way.
    daemon.files.faults = TransferFaults(piece=1 << 20, every=0.02, transfers=RUNS * 3)
    run_many(DAEMON_PRELUDE, """
        data = os.urandom(64 << 20)
        path = f"/tmp/big-{os.getpid()}"
        interrupted(lambda: session.upload_file(path, data))
        if session.file_exists(path):
            assert session.download_file(path) == data
        session.upload_file(path + ".small", b"small")
        assert session.download_file(path + ".small") == b"small"
    """, daemon_env)


def test_ctrl_c_stops_a_control_plane_call_against_a_slow_server(control_plane, control_env):
    control_plane.script("GetZizorir", delay(10), times=RUNS)
    run_many(CONTROL_PRELUDE, """
        interrupted(lambda: plane.get("zr-1"))
        assert [vm.id for vm in plane.list()] == ["zr-1"]
    """, control_env)


def test_ctrl_c_during_a_launch_leaves_it_running_to_its_end(control_plane, control_env):
    control_plane.script("RunZizorir", delay(0.6), times=RUNS)
    run_many(CONTROL_PRELUDE, """
        sandbox = zezoruzi.Sandbox(REGION)
        interrupted(lambda: sandbox.run(image_identifier=IMAGE))
        # The launch went on, as a cancelled run_async's does: the sandbox knows its VM.
        assert sandbox.lifecycle == "RUNNING" and sandbox.zizorir_id, sandbox
        assert sandbox.terminate().terminate_accepted
    """, control_env)


def test_ctrl_c_stops_provisioning_during_a_slow_download_and_caches_nothing(release_env, tmp_path):
    # A 3 MiB asset at 64 KiB every 0.1 s: about 5 s of download, checksummed as the fallback allows.
    binary = elf(size=3 << 20)
    serve_checksummed(release_env, binary)
    release_env.asset_script(TAG, "ridivo", Action(pace=0.1))
    run_many(HELPERS, """
        from pathlib import Path
        state = Path(os.environ["ZZ_STATE"]) / str(os.getpid())
        interrupted(lambda: zezoruzi.provision_ridivo(state_dir=str(state)))
        entry = state / "ridivo" / "v1.1.1"
        assert not entry.exists() or not os.listdir(entry), os.listdir(entry)
        got = zezoruzi.provision_ridivo_report(state_dir=str(state))
        assert (got.source, got.verification, len(got.data)) == ("fetched", "checksum", 3 << 20), got
        assert sorted(os.listdir(entry)) == ["ridivo", "ridivo.verified.json"]
    """, dict(os.environ, ZZ_STATE=str(tmp_path)), runs=6)


def test_a_programs_own_handler_that_exits_ends_a_blocking_call(daemon_env):
    run_many(DAEMON_PRELUDE, """
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
        signal_in(0.3, signal.SIGTERM)
        session.run_sync(["sleep", "10"])
    """, daemon_env, status=3)


@pytest.mark.skipif(UNDER_THREAD_SANITIZER or UNDER_ADDRESS_SANITIZER,
                    reason="forks while runtime threads are at work, which deadlocks the sanitizer's allocator "
                    "in the child now and then")
def test_every_object_made_before_a_fork_refuses_in_the_child(control_plane, daemon_env, control_env):
    env = dict(daemon_env, ZZ_IMAGE=control_env["ZZ_IMAGE"])
    run_many(DAEMON_PRELUDE, """
        sandbox = zezoruzi.Sandbox(zezoruzi.Region.us_east_1())
        stream = session.run(["sh", "-c", "echo hi; sleep 10"]).stream()
        keep = session.keep_awake()
        process = session.spawn(["sleep", "10"])
        handle = session.run(["sleep", "10"])
        tunnel = session.tunnel(8080)
        forward = session.port_forward(8080)
        agent_vm = zezoruzi.AgentVm(zezoruzi.Region.us_east_1())
        made = [
            ("Session.health", session, session.health),
            ("ExecStream.__next__", stream, lambda: next(stream)),
            ("KeepAwake.stop", keep, keep.stop),
            ("ByteStream.__next__", process.stdout, lambda: next(process.stdout)),
            ("ExecProcess.wait", process, lambda: process.wait(5)),
            ("ExecHandle.poll", handle, handle.poll),
            ("Sandbox.run", sandbox, lambda: sandbox.run(image_identifier=os.environ["ZZ_IMAGE"])),
            ("Tunnel.stop", tunnel, tunnel.stop),
            ("PortForward.stop", forward, forward.stop),
            ("AgentVm.launch", agent_vm, lambda: agent_vm.launch(image_identifier=os.environ["ZZ_IMAGE"])),
        ]
        pid = os.fork()
        if pid == 0:
            status = 0
            try:
                for name, obj, call in made:
                    assert isinstance(repr(obj), str), name
                    started = time.monotonic()
                    try:
                        call()
                    except zezoruzi.PreconditionError as e:
                        assert "do not survive a fork" in str(e), (name, str(e))
                    else:
                        raise AssertionError(f"{name} worked in the child")
                    assert time.monotonic() - started < 1.0, name
                fresh = zezoruzi.Session.direct(os.environ["ZZ_DAEMON"], os.environ["ZZ_TOKEN"])
                assert fresh.run_sync(["echo", "child"]).stdout == "child\\n"
            except BaseException as e:
                print("child:", repr(e), file=sys.stderr, flush=True)
                status = 1
            os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        keep.stop()
        tunnel.stop()
        forward.stop()
        assert session.health() is not None
    """, env)
