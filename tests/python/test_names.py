"""The name registry: records as Python values, and the owner-only files shared with the tool."""
import asyncio
import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import zezoruzi as z
from fakes.daemon import Script
from zezoruzi import InvalidArgError, PreconditionError

NOT_A_RECORD = ("not a name record: it needs string name, zizorirId, endpoint, agentToken, and region, "
                "and a numeric at")


def record(name="box", vm="mvm-1", token="tok-secret"):
    return z.NameRecord(name, vm, "https://ep.example", token, z.Region.us_east_1())


def full_dict(**changes):
    value = {"name": "box", "zizorirId": "mvm-1", "endpoint": "https://ep.example", "agentToken": "tok",
             "region": "eu-west-1", "at": 1700000000}
    value.update(changes)
    return value


# ---- NameRecord ------------------------------------------------------------------------------


def test_new_record_is_stamped_now_and_hides_its_token():
    before = time.time()
    r = record()
    assert before - 1 <= r.at <= time.time() + 1
    assert (r.name, r.zizorir_id, r.endpoint, r.agent_token, r.region) == (
        "box", "mvm-1", "https://ep.example", "tok-secret", "us-east-1")
    assert r.egress_posture is None
    assert repr(r) == 'NameRecord(name="box", zizorir_id="mvm-1", region="us-east-1", agent_token=<redacted>)'
    assert "tok-secret" not in repr(r)
    assert z.NameRecord.__text_signature__ == "(name, zizorir_id, endpoint, agent_token, region)"


@pytest.mark.parametrize("args, message", [
    (("zizorir-box", "mvm-1", "e", "t"), "zizorir-box starts with a ZizorIR id prefix"),
    (("a b", "mvm-1", "e", "t"), "' ' is not a legal VM-name character"),
    (("box", "", "e", "t"), 'name record "box" has an empty zizorirId; a record must carry everything an adopt needs'),
    (("box", "mvm-1", "e", ""), 'name record "box" has an empty agentToken'),
])
def test_constructor_validates(args, message):
    with pytest.raises(InvalidArgError) as caught:
        z.NameRecord(*args, z.Region.us_east_1())
    assert message in str(caught.value)


def test_region_must_be_a_region():
    with pytest.raises(TypeError):
        z.NameRecord("box", "mvm-1", "e", "t", "us-east-1")


def test_to_dict_round_trips_in_key_order():
    r = z.NameRecord.from_dict(full_dict(egressPosture="sealed", identityHostSeed=None))
    d = r.to_dict()
    assert list(d) == ["agentToken", "at", "egressPosture", "endpoint", "name", "region", "zizorirId"]
    assert isinstance(d["at"], int)
    assert z.NameRecord.from_dict(d) == r
    assert r.egress_posture == "sealed"
    assert list(record().to_dict()) == ["agentToken", "at", "endpoint", "name", "region", "zizorirId"]


@pytest.mark.parametrize("value, message", [
    ({**full_dict(), "tags": {1, 2}}, "a name record dict must be JSON-serializable"),
    (full_dict(at=float("nan")), "a name record dict must be JSON-serializable"),
    ({k: v for k, v in full_dict().items() if k != "at"}, NOT_A_RECORD),
    (full_dict(at=1700000000.0), NOT_A_RECORD),
    (full_dict(egressPosture=3), NOT_A_RECORD),
    ([1, 2], NOT_A_RECORD),
    (full_dict(region=""), 'name record "box" has an empty region; a record must carry everything an adopt needs'),
])
def test_from_dict_refusals(value, message):
    with pytest.raises(InvalidArgError) as caught:
        z.NameRecord.from_dict(value)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


def test_from_dict_ignores_extra_keys():
    assert z.NameRecord.from_dict(full_dict(extra={"nested": [1, None]})) == z.NameRecord.from_dict(full_dict())


def test_a_record_with_half_an_identity_raises_on_read():
    assert z.NameRecord.from_dict(full_dict()).tunnel_identity is None
    for changes in ({"identityHostSeed": "c2VlZA=="}, {"identityVmPublicKey": "AAAA"},
                    {"identityHostSeed": "!!", "identityVmPublicKey": "!!"}):
        with pytest.raises(InvalidArgError):
            z.NameRecord.from_dict(full_dict(**changes)).tunnel_identity


def test_comparisons():
    a, b = z.NameRecord.from_dict(full_dict()), z.NameRecord.from_dict(full_dict())
    assert a == b and not (a != b)
    assert a != z.NameRecord.from_dict(full_dict(at=1700000001))
    assert (a == "box") is False and (a != "box") is True
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)


# ---- NameRegistry ----------------------------------------------------------------------------


@pytest.fixture
def registry(tmp_path):
    return z.NameRegistry(tmp_path / "state")


def test_put_writes_the_exact_file_owner_only(registry, tmp_path):
    r = z.NameRecord.from_dict(full_dict(name="web-1", agentToken='t"\\\n', egressPosture="open",
                                         identityVmPublicKey="AAAA", identityHostSeed="BBBB"))
    registry.put(r)
    path = tmp_path / "state" / "names" / "web-1.json"
    assert path.read_bytes() == (
        b'{\n  "name": "web-1",\n  "zizorirId": "mvm-1",\n  "endpoint": "https://ep.example",\n'
        b'  "agentToken": "t\\"\\\\\\n",\n  "region": "eu-west-1",\n  "at": 1700000000,\n'
        b'  "identityHostSeed": "BBBB",\n  "identityVmPublicKey": "AAAA",\n  "egressPosture": "open"\n}')
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert registry.get("web-1") == r
    assert registry.directory == str(tmp_path / "state" / "names")
    assert repr(registry) == f'NameRegistry("{tmp_path}/state/names")'


def test_a_rewrite_leaves_no_temporary_and_keeps_0600(registry, tmp_path):
    path = tmp_path / "state" / "names" / "box.json"
    registry.put(record(vm="mvm-1"))
    path.chmod(0o644)
    registry.put(record(vm="mvm-2"))
    assert registry.get("box").zizorir_id == "mvm-2"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert os.listdir(path.parent) == ["box.json"]


def test_missing_directory_reads_empty(registry, tmp_path):
    assert registry.list() == []
    assert registry.get("box") is None
    assert registry.delete("box") is False
    assert registry.release_by_vm("mvm-1") == []
    assert not (tmp_path / "state").exists()


def test_corrupt_file_keeps_its_name_taken(registry, tmp_path):
    registry.put(record("good"))
    bad = tmp_path / "state" / "names" / "bad.json"
    bad.write_text("{not json")
    with pytest.raises(PreconditionError) as caught:
        registry.get("bad")
    assert str(caught.value) == (f"name record {bad} is unreadable; the name stays taken until you inspect or "
                                 "delete that file")
    assert [r.name for r in registry.list()] == ["good"]
    assert registry.delete("bad") is True
    assert registry.get("bad") is None


def test_a_link_at_a_record_path_is_refused(registry, tmp_path):
    outside = tmp_path / "outside.json"
    other = z.NameRegistry(tmp_path / "elsewhere")
    other.put(record("box", vm="mvm-9"))
    outside.write_bytes((tmp_path / "elsewhere" / "names" / "box.json").read_bytes())
    registry.put(record("keep"))
    link = tmp_path / "state" / "names" / "box.json"
    link.symlink_to(outside)
    with pytest.raises(PreconditionError) as caught:
        registry.get("box")
    assert "is unreadable" in str(caught.value)
    assert [r.name for r in registry.list()] == ["keep"]
    # A write replaces the link itself and never writes through it.
    before = outside.read_bytes()
    registry.put(record("box", vm="mvm-1"))
    assert outside.read_bytes() == before
    assert not link.is_symlink()
    assert registry.get("box").zizorir_id == "mvm-1"


def test_two_files_holding_one_name(registry, tmp_path):
    names = tmp_path / "state" / "names"
    registry.put(z.NameRecord.from_dict(full_dict(name="first", zizorirId="mvm-a")))
    registry.put(z.NameRecord.from_dict(full_dict(name="second", zizorirId="mvm-b")))
    # Another writer filed the record of "first" under a second file name.
    (names / "copy.json").write_bytes((names / "first.json").read_bytes())
    listed = registry.list()
    assert [(r.name, r.zizorir_id) for r in listed] == [("first", "mvm-a"), ("first", "mvm-a"), ("second", "mvm-b")]
    assert registry.get("copy").name == "first"
    assert registry.release_by_vm("mvm-a") == ["first", "first"]
    assert sorted(os.listdir(names)) == ["second.json"]


@pytest.mark.parametrize("name", ["Upper.JSON", "x.json.bak", ".json", "dir.json"])
def test_list_skips_what_is_not_a_record_file(registry, tmp_path, name):
    registry.put(record("box"))
    names = tmp_path / "state" / "names"
    if name == "dir.json":
        (names / name).mkdir()
    else:
        (names / name).write_bytes((names / "box.json").read_bytes())
    assert [r.name for r in registry.list()] == ["box"]


def test_put_replaces_and_release_by_vm_answers_sorted(registry):
    registry.put(record("b", vm="mvm-1"))
    registry.put(record("a", vm="mvm-1"))
    registry.put(record("c", vm="mvm-2"))
    registry.put(record("c", vm="mvm-1"))  # filed for another VM before: replaced without refusal
    assert registry.release_by_vm("mvm-1") == ["a", "b", "c"]
    assert registry.release_by_vm("mvm-1") == []
    assert registry.list() == []


@pytest.mark.parametrize("method, name", [("get", "a.b"), ("delete", ""), ("get", "mvm-1")])
def test_bad_names_touch_nothing(registry, tmp_path, method, name):
    with pytest.raises(InvalidArgError):
        getattr(registry, method)(name)
    assert not (tmp_path / "state").exists()


def test_wrong_argument_types(registry):
    with pytest.raises(TypeError):
        registry.put({"name": "box"})
    with pytest.raises(TypeError):
        registry.get(3)
    with pytest.raises(TypeError):
        z.NameRegistry(3)


def test_unavailable_registry_constructs(monkeypatch):
    monkeypatch.delenv("KESTRUN_STATE_DIR", raising=False)
    monkeypatch.setenv("HOME", "")
    registry = z.NameRegistry()
    assert registry.directory == ""
    assert repr(registry) == 'NameRegistry("")'
    for call in (lambda: registry.get("box"), registry.list, lambda: registry.put(record()),
                 lambda: registry.delete("box"), lambda: registry.release_by_vm("mvm-1")):
        with pytest.raises(PreconditionError) as caught:
            call()
        assert str(caught.value) == ("could not determine an absolute user home directory; set KESTRUN_STATE_DIR "
                                     "explicitly")


def test_default_state_dir_from_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("KESTRUN_STATE_DIR", str(tmp_path / "kst"))
    assert z.NameRegistry().directory == str(tmp_path / "kst" / "names")
    monkeypatch.delenv("KESTRUN_STATE_DIR")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert z.NameRegistry().directory == str(tmp_path / "home" / ".kestrun" / "runs" / "names")
    # A given state directory does not consult the environment.
    assert z.NameRegistry(str(tmp_path / "given")).directory == str(tmp_path / "given" / "names")


# ---- Processes sharing one name ---------------------------------------------------------------

WRITER = textwrap.dedent("""
    import sys, zezoruzi as z
    registry = z.NameRegistry(sys.argv[1])
    vm = sys.argv[2]
    for i in range(int(sys.argv[3])):
        registry.put(z.NameRecord("shared", vm, "https://ep-" + vm + "-" + "x" * (i % 300), "tok-" + vm,
                                  z.Region.us_west_2()))
""")

READER = textwrap.dedent("""
    import sys, time, zezoruzi as z
    registry = z.NameRegistry(sys.argv[1])
    deadline = time.monotonic() + 60
    seen = 0
    while time.monotonic() < deadline:
        got = registry.get("shared")
        assert got is not None and got.zizorir_id in ("mvm-a", "mvm-b"), got
        assert got.agent_token == "tok-" + got.zizorir_id
        assert [r.name for r in registry.list()] == ["shared"]
        seen += 1
        if seen >= int(sys.argv[2]):
            break
    print(seen)
""")


def test_writers_of_one_name_never_show_readers_a_partial_record(tmp_path):
    state = str(tmp_path / "state")
    z.NameRegistry(state).put(z.NameRecord("shared", "mvm-a", "https://ep", "tok-mvm-a", z.Region.us_west_2()))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, state, vm, "400"], env=env,
                                stderr=subprocess.PIPE, text=True) for vm in ("mvm-a", "mvm-b")]
    readers = [subprocess.Popen([sys.executable, "-c", READER, state, "600"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for w in writers:
        _, err = w.communicate(timeout=120)
        assert (w.returncode, err) == (0, "")
    for r in readers:
        out, err = r.communicate(timeout=120)
        assert (r.returncode, err) == (0, "")
        assert int(out) == 600
    assert os.listdir(os.path.join(state, "names")) == ["shared.json"]


# ---- Import ----------------------------------------------------------------------------------

CONFLICT = ("{} is already registered in {} to {}, and this import names {}: a name is a              promise "
            "about which VM answers to it, and nothing overwrites one silently")


def imported(daemon, name="box", vm="mvm-1", **changes):
    return z.NameRecord.from_dict(full_dict(name=name, zizorirId=vm, endpoint=daemon.url,
                                            agentToken=daemon.agent_token, **changes))


def probes(daemon):
    return [r for r in daemon.received("/v1/fs/file")]


def test_import_into_a_free_name_then_refresh(registry, daemon):
    r = imported(daemon, egressPosture="best-effort", identityHostSeed="c2VlZA==")
    session = z.Session.direct(daemon.url, daemon.agent_token)
    assert registry.import_record(r, session) is False
    assert [p.path for p in probes(daemon)] == ["/v1/fs/file?path=%2Fdev%2Fnull"]
    assert registry.get("box") == r
    assert registry.import_record(r, session) is True
    assert len(probes(daemon)) == 2


def test_import_awaitable_twin(registry, daemon):
    session = z.Session.direct(daemon.url, daemon.agent_token)
    assert asyncio.run(registry.import_record_async(imported(daemon), session)) is False
    assert registry.get("box") == imported(daemon)
    pending = registry.import_record_async("not a record", session)
    with pytest.raises(TypeError):
        asyncio.run(pending)


def test_import_refuses_a_name_held_by_another_vm_before_any_request(registry, daemon, tmp_path):
    registry.put(z.NameRecord.from_dict(full_dict(zizorirId="mvm-other")))
    session = z.Session.direct(daemon.url, daemon.agent_token)
    with pytest.raises(PreconditionError) as caught:
        registry.import_record(imported(daemon), session)
    assert str(caught.value) == CONFLICT.format('"box"', tmp_path / "state" / "names", "mvm-other", "mvm-1")
    (tmp_path / "state" / "names" / "box.json").write_text("garbage")
    with pytest.raises(PreconditionError) as caught:
        registry.import_record(imported(daemon), session)
    assert str(caught.value) == CONFLICT.format('"box"', tmp_path / "state" / "names", "an unreadable record",
                                                "mvm-1")
    assert daemon.received() == []


@pytest.mark.parametrize("endpoint_of, token", [(lambda d: d.url + "/", None), (lambda d: d.url, "other-token")])
def test_import_refuses_a_session_attached_otherwise(registry, daemon, endpoint_of, token):
    session = z.Session.direct(endpoint_of(daemon), token or daemon.agent_token)
    with pytest.raises(InvalidArgError) as caught:
        registry.import_record(imported(daemon), session)
    assert str(caught.value) == (
        'the session isn\'t attached with the record for "box": a probe proves the token it\'s              '
        "sent with, so attach with the record's own endpoint and token")
    assert daemon.received() == []
    assert registry.list() == []


def test_a_failed_probe_writes_nothing(registry, daemon):
    daemon.script("/v1/fs/file", Script(status=401, body=b'{"error":"unauthorized"}'))
    session = z.Session.direct(daemon.url, daemon.agent_token)
    with pytest.raises(z.KestrunError):
        registry.import_record(imported(daemon), session)
    assert len(probes(daemon)) == 1
    assert registry.list() == []


def test_import_into_an_unavailable_registry(monkeypatch, daemon):
    monkeypatch.delenv("KESTRUN_STATE_DIR", raising=False)
    monkeypatch.setenv("HOME", "")
    registry = z.NameRegistry()
    session = z.Session.direct(daemon.url, daemon.agent_token)
    with pytest.raises(PreconditionError) as caught:
        registry.import_record(imported(daemon), session)
    assert str(caught.value) == CONFLICT.format('"box"', "", "an unreadable record", "mvm-1")
    assert daemon.received() == []
