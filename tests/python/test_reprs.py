"""Every class of the module answers repr with a str in every state its objects reach (made,
running, stopped, terminated, detached): a debugger, a log line or a traceback never fails on one.
The stages below walk one world through those states against the stand-ins and take the repr of
every object at each step."""

import base64
import socket
import time
import types

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import zezoruzi as z
from fakes.control_plane import ACCOUNT
from fakes.daemon import health_record
from images_flow_support import BUCKET, DOCKERFILE, wire_images
from images_support import AARCH64, ROLE
from provision_kit import elf

REGION = z.Region.us_east_1()
IMAGE = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base"
BASE = "arn:aws:lambda:us-east-1:aws:zizorir-image:al2023-1"
NO_SESSION = "Session(<no live session: the sandbox was terminated>)"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def everything_at_once(w):
    """Records whose values never change: their one state is the one they are made in."""
    size = z.SizeClass.default_class()
    estimate = z.estimate_run(size, running_seconds=3600, launched=False)
    usd = estimate.items[0].amount
    unpriced = z.run_report(size, image_gb=0.0).items[0].amount
    key = X25519PrivateKey.from_private_bytes(bytes(range(101, 133))).public_key()
    identity = z.TunnelIdentity(b64(bytes(range(1, 33))), b64(key.public_bytes(Encoding.Raw, PublicFormat.Raw)))
    binary = w.tmp_path / "ridivo"
    binary.write_bytes(elf(183, big_endian=True))
    preflight = z.preflight(z.Region.unlisted("mars-north-1"))
    w.control_plane.add_image("web", versions=[{"imageVersion": "1", "state": "CREATED", "status": "ACTIVE"}])
    w.control_plane.add_build("web", "1", buildId="b-1", buildState="CREATED", chipsetGeneration="4")
    w.control_plane.images.managed[BASE] = [{"imageVersion": "0", "createdAt": 100.0}]
    images = w.kit.probe_sandbox("us-east-1")
    ensured = w.kit.ensure_image(images, name_prefix="web", binary=AARCH64, dockerfile=DOCKERFILE, s3_bucket=BUCKET,
                                 build_role_arn=ROLE)
    return [REGION, size, estimate, estimate.items[0], usd, usd.usd, estimate.total, estimate.rates, unpriced,
            unpriced.unpriced, z.Duration.measured(60), z.check_budget(estimate, "1", "warn"),
            z.compare_residency(size, 3600.0), z.BaseImage("al2023-1", "reg.example/a:1"), z.BuildHookTimeout(900),
            z.RunHookTimeout(30), identity, z.NameRecord("box", "mvm-1", "https://ep.example", "token", REGION),
            w.kit.built_image(IMAGE, "base", "1", "ACTIVE"), z.provision_ridivo_report(binary=binary), preflight,
            preflight.check("region"), *w.plane.list_images(), *w.plane.list_image_versions("web"),
            w.plane.get_image_build("web", "1", "b-1"), ensured, *w.kit.managed_base_versions(images, BASE)]


def made(w):
    w.sandbox = z.Sandbox(REGION)
    w.direct = z.Session.direct(w.daemon.url, w.daemon.agent_token)
    w.registry = z.NameRegistry(str(w.tmp_path / "names"))
    # The daemon's own records of one finished exec whose output was then lost: a gap, then the exit.
    done = w.direct.run(["sh", "-c", "echo gone"], exec_id="cleared")
    done.wait(10)
    w.daemon.execs.records["cleared"].events.clear()
    events = list(done.stream())
    spawned = w.direct.spawn("ignored", exec_id="cleared", gap_policy="event")
    drained = (b"".join(spawned.stdout), b"".join(spawned.stderr))
    assert drained == (b"", b"")
    w.agent_vm = z.AgentVm(REGION)
    token = z.mint_bedrock_token_with_credentials(REGION, access_key_id="AKIDEXAMPLE", secret_access_key="secret",
                                                  credentials_expires_at=time.time() + 3600)
    w.tunnel = w.direct.tunnel(8080)
    w.forward = w.direct.port_forward(8080)
    return [w.sandbox, w.direct, w.plane, w.registry, done, *events, spawned, *spawned.gaps, w.agent_vm,
            z.AgentSpec("claude-code"), token, w.tunnel, w.forward]


def running(w):
    w.session = w.sandbox.run(image_identifier=IMAGE)
    vm = w.control_plane.vms.only()
    vm.daemon.health = health_record(
        hooks=[{"hook": "run", "fired_at": 18, "handler": {"exit_code": 0, "duration_ms": 5}}],
        identity_steps=[{"name": "machine-id", "outcome": "repaired"}])
    w.handle = w.session.run(["sh", "-c", "cat; sleep 30"], stdin=True)
    w.process = w.session.spawn(["sh", "-c", "echo out; sleep 30"])
    w.stream = w.handle.stream()
    w.keeper = w.session.keep_awake(60)
    health = w.session.health()
    (w.tmp_path / "tree").mkdir()
    (w.tmp_path / "tree" / "a.txt").write_bytes(b"a")
    synced = w.session.sync_dir(str(w.tmp_path / "tree"))
    (w.tmp_path / "back").mkdir()
    written = w.session.download_dir("/workspace", str(w.tmp_path / "back"), ["*.txt"])
    record = w.plane.get(w.sandbox.zizorir_id)
    listed = w.plane.list()
    w.name = z.NameRecord.for_sandbox("box", w.sandbox)
    chunk = next(iter(w.process.stdout))
    return [w.sandbox, w.session, w.handle, w.process, w.process.stdout, w.process.stderr, w.stream, w.keeper,
            health, *health.hooks, health.hooks[0].handler, *health.identity_steps, *w.session.procs(),
            w.handle.write_stdin(b"x"), chunk, synced, *written, record, record.idle_policy, *listed, w.name,
            w.session.run_sync(["true"]), w.sandbox.session]


def stopped(w):
    w.handle.kill()
    w.process.kill()
    report = w.keeper.stop()
    items = list(w.stream)
    rest = (list(w.process.stdout), list(w.process.stderr))
    assert items and rest == ([], [])
    result = w.handle.poll()
    assert w.sandbox.suspend() == "SUSPENDED"
    # A connection the daemon refuses ends failed, and the tunnel's report lists it.
    refused = z.Session.direct(w.daemon.url, "wrong-token").tunnel(8080)
    host, port = refused.local_address.rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port))) as conn:
        conn.sendall(b"x")
        try:
            conn.recv(1)  # the end: a close or a reset
        except ConnectionResetError:
            pass
    ended = refused.stop(5).ended
    assert ended
    return [w.sandbox, w.session, w.handle, result, w.process, w.process.stdout, w.stream, w.keeper,
            report, *items, w.tunnel.stop(), w.forward.stop(), w.tunnel, w.forward, *ended]


def detached(w):
    w.sandbox.resume()
    w.other = z.Sandbox(REGION)
    w.other_session = w.other.run(image_identifier=IMAGE)
    record = w.other.detach()
    assert repr(w.other_session) == NO_SESSION
    return [w.other, w.other_session, record, w.other.session]


def terminated(w):
    w.agent_vm.terminate()
    report = w.sandbox.terminate()
    assert repr(w.session) == NO_SESSION
    return [w.sandbox, w.session, report, w.handle, w.process, w.process.stdout, w.stream, w.keeper,
            w.sandbox.session, w.agent_vm]


STAGES = [("once", everything_at_once), ("made", made), ("running", running), ("stopped", stopped),
          ("detached", detached), ("terminated", terminated)]

# Classes whose objects change state, with the states each must be seen in.
STATEFUL = {
    "Sandbox": {"made", "running", "stopped", "detached", "terminated"},
    "Session": {"made", "running", "stopped", "detached", "terminated"},
    "ExecHandle": {"made", "running", "stopped", "terminated"},
    "ExecProcess": {"made", "running", "stopped", "terminated"},
    "ByteStream": {"running", "stopped", "terminated"},
    "ExecStream": {"running", "stopped", "terminated"},
    "KeepAwake": {"running", "stopped", "terminated"},
    "AgentVm": {"made", "terminated"},
    "Tunnel": {"made", "stopped"},
    "PortForward": {"made", "stopped"},
}


def test_every_repr_answers_a_string_in_every_state(control_plane, moto, daemon, kit, tmp_path):
    wire_images(control_plane, moto)
    w = types.SimpleNamespace(control_plane=control_plane, daemon=daemon, kit=kit, tmp_path=tmp_path,
                              plane=z.ControlPlane(REGION))
    seen, failures = set(), []
    for state, stage in STAGES:
        for obj in stage(w):
            if obj is None:
                continue
            name = type(obj).__name__
            try:
                text = repr(obj)
            except Exception as error:  # noqa: BLE001 - what the test looks for
                failures.append((name, state, repr(error)))
                continue
            if not isinstance(text, str) or not text:
                failures.append((name, state, f"answered {text!r}"))
            seen.add((name, state))
    assert failures == []
    classes = {n for n in dir(z) if isinstance(getattr(z, n), type) and not issubclass(getattr(z, n), BaseException)}
    assert classes - {name for name, _ in seen} == set()
    for name, states in STATEFUL.items():
        assert states - {s for n, s in seen if n == name} == set(), name
