"""provision_ridivo from the caller's file, the version rules and the cache, blocking and awaited."""

from __future__ import annotations

import asyncio
import inspect
import os
import shutil
import stat

import pytest
import zezoruzi

from provision_kit import (FS_HINT, TAG, data, elf, entry_dir, install_entry, record_text, report,
                           serve_checksummed, sha256)

MODES = ["blocking", "awaited"]
ARCH = ("VuzevORo are ARM64-only, and a wrong-architecture daemon fails as a run-hook timeout 45 minutes "
        "into a build.")
BUILD_HINT = "\n  - build one: cargo build --release -p ridivo --target aarch64-unknown-linux-musl"
ENV_HINTS = ("\n  - unset KESTRUN_RIDIVO to provision the release asset instead"
             "\n  - or point it at a real aarch64 ridivo binary")
MISSING = ("does not exist. A caller-supplied binary short-circuits provisioning, so a stale path blocks "
           "the fetch that would otherwise have worked.")


@pytest.fixture(autouse=True)
def isolated(release_env):
    """Nothing leaves loopback: GitHub is the stand-in behind the CONNECT proxy."""
    return release_env


@pytest.mark.parametrize("mode", MODES)
def test_caller_supplied_argument(mode, tmp_path, monkeypatch):
    binary = tmp_path / "ridivo"
    binary.write_bytes(elf(183, big_endian=True))
    monkeypatch.setenv("KESTRUN_RIDIVO", str(tmp_path / "ignored"))
    got = report(mode, binary=binary)
    assert (got.source, got.supplied_by, got.verification, got.version) == ("caller-supplied", "argument", None, "1.1.1")
    assert got.path == str(binary)
    assert got.data == binary.read_bytes() and got.sha256 == sha256(got.data)
    assert repr(got) == (f'ProvisionedRidivo(source="caller-supplied", version="1.1.1", verification=None, '
                         f'path="{binary}", size={len(got.data)})')
    assert data(mode, binary=str(binary), version="v2.0.0-rc.1") == got.data
    assert not (tmp_path / "state").exists()


@pytest.mark.parametrize("mode", MODES)
def test_caller_supplied_from_env(mode, tmp_path, monkeypatch):
    binary = tmp_path / "ridivo"
    binary.write_bytes(elf())
    monkeypatch.setenv("KESTRUN_RIDIVO", str(binary))
    got = report(mode, version="1.2.3")
    assert (got.source, got.supplied_by, got.version, got.path) == ("caller-supplied", "env", "1.2.3", str(binary))


@pytest.mark.parametrize("mode", MODES)
def test_caller_supplied_refusals(mode, tmp_path, monkeypatch):
    x86 = tmp_path / "x86"
    x86.write_bytes(elf(62))
    gone = tmp_path / "gone"
    directory = tmp_path / "dir"
    directory.mkdir()
    arch = f"is ELF machine 0x3e, not aarch64 (0xb7). {ARCH}"
    cases = [
        ("argument", gone, f"the ridivo binary {gone} {MISSING}"),
        ("argument", directory, f"the ridivo binary {directory} could not be read: Is a directory"),
        ("argument", x86, f"the ridivo binary {x86} {arch}{BUILD_HINT}"),
        ("env", gone, f"$KESTRUN_RIDIVO names {gone}, which {MISSING}{ENV_HINTS}"),
        ("env", "", f"$KESTRUN_RIDIVO names , which {MISSING}{ENV_HINTS}"),
        ("env", directory, f"$KESTRUN_RIDIVO names {directory}, which could not be read: Is a directory{ENV_HINTS}"),
        ("env", x86, f"$KESTRUN_RIDIVO names {x86}, which {arch}{ENV_HINTS}{BUILD_HINT}"),
    ]
    for by, path, message in cases:
        kwargs = {}
        if by == "env":
            monkeypatch.setenv("KESTRUN_RIDIVO", str(path))
        else:
            monkeypatch.delenv("KESTRUN_RIDIVO", raising=False)
            kwargs["binary"] = path
        with pytest.raises(zezoruzi.PreconditionError) as e:
            report(mode, **kwargs)
        assert str(e.value) == message
        assert e.value.code == "ERR_PRECONDITION"
    assert not (tmp_path / "state").exists()


@pytest.mark.parametrize("mode", MODES)
def test_version_table(mode, tmp_path):
    binary = tmp_path / "ridivo"
    binary.write_bytes(elf())
    for given, version in [(None, "1.1.1"), ("v1.2.3", "1.2.3"), ("1.2.3", "1.2.3"), ("vv1", "v1"),
                           ("V1", "V1"), ("9" * 64, "9" * 64)]:
        assert report(mode, version=given, binary=binary).version == version
    for bad in ["", "v", "1..2", "-1", "1/2", "9" * 65, "1 2"]:
        with pytest.raises(zezoruzi.InvalidArgError) as e:
            report(mode, version=bad, binary=binary)
        assert str(e.value).startswith(f'"{bad}" is not a release version: expected a tag such as 1.1.1 or v1.1.1')
        assert str(e.value).endswith(
            "\n  - omit the version to provision the core's own, which is the one it is proven against")


def test_provision_group_is_registered_in_order_before_region():
    names = zezoruzi.__all__
    start = names.index("ProvisionedRidivo")
    assert names[start:start + 6] == ["ProvisionedRidivo", "provision_ridivo", "provision_ridivo_async",
                                      "provision_ridivo_report", "provision_ridivo_report_async", "Region"]
    with pytest.raises(TypeError):
        zezoruzi.ProvisionedRidivo()
    signature = "(version=None, state_dir=None, binary=None)"
    for name in names[start + 1:start + 5]:
        assert str(inspect.signature(getattr(zezoruzi, name))) == signature
    assert zezoruzi.provision_ridivo_async.__doc__.endswith("The awaitable twin of `provision_ridivo`.")
    assert zezoruzi.ProvisionedRidivo.__doc__ == (
        "A provisioned `ridivo` binary and how it got here: `provision_ridivo_report()`'s answer.")


def test_wrong_types_raise_naming_the_parameter():
    for call in (lambda: zezoruzi.provision_ridivo(version=3),
                 lambda: zezoruzi.provision_ridivo_report(None, 5),
                 lambda: asyncio.run(_await(zezoruzi.provision_ridivo_async(binary=1.5)))):
        with pytest.raises(TypeError) as e:
            call()
        assert any(p in " ".join([str(e.value)] + getattr(e.value, "__notes__", []))
                   for p in ("version", "state_dir", "binary"))
    coroutine = zezoruzi.provision_ridivo_report_async(version=3)
    assert coroutine.__name__ == "provision_ridivo_report_async"
    with pytest.raises(TypeError):
        asyncio.run(_await(coroutine))
    assert zezoruzi.core_version() == zezoruzi.__version__ == "1.1.1"


async def _await(coroutine):
    return await coroutine


@pytest.mark.parametrize("mode", MODES)
def test_trusted_cache_entry_makes_no_request(mode, isolated, release_proxy, tmp_path, monkeypatch):
    state = tmp_path / "state"
    binary = elf()
    record = record_text(binary, "attestation")[:-1] + ',"note":"extra keys are ignored"}'
    install_entry(state, binary, record)
    monkeypatch.setenv("GITHUB_TOKEN", "token")
    monkeypatch.setenv("KESTRUN_RELEASE_DIR", str(tmp_path / "releases"))
    got = report(mode)
    assert (got.source, got.verification, got.supplied_by) == ("cache", "attestation", None)
    assert got.path == str(entry_dir(state) / "ridivo") and got.data == binary
    assert repr(got).startswith('ProvisionedRidivo(source="cache", version="1.1.1", verification="attestation"')
    assert data(mode, state_dir=state) == binary
    assert isolated.seen() == [] and release_proxy.targets == []


def _mode(path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("mode", MODES)
def test_every_inconsistent_cache_state_is_refetched(mode, isolated, tmp_path):
    state = tmp_path / "state"
    good = elf(fill=b"\x01")
    serve_checksummed(isolated, good)
    stale = elf(fill=b"\x02")
    cases = {
        "binary without record": (stale, None),
        "record of another version": (stale, record_text(stale, version="1.1.2")),
        "record of another digest": (stale, record_text(good)),
        "unknown verification": (stale, record_text(stale, verification="signed")),
        "record not JSON": (stale, "{"),
        "binary not aarch64": (elf(62), record_text(elf(62))),
        "record without binary": (None, record_text(good)),
    }
    for why, (binary, record) in cases.items():
        d = entry_dir(state)
        if binary is not None:
            install_entry(state, binary, record)
        else:
            install_entry(state, b"", record)
            (d / "ridivo").unlink()
        got = report(mode)
        assert (got.source, got.verification) == ("fetched", "checksum"), why
        assert got.data == good and got.path == str(d / "ridivo")
        assert sorted(os.listdir(d)) == ["ridivo", "ridivo.verified.json"], why
        assert (d / "ridivo.verified.json").read_text() == record_text(good), why
        assert _mode(d / "ridivo") == 0o755
        assert _mode(d) == 0o700 and _mode(state / "ridivo") == 0o700
        shutil.rmtree(d)


@pytest.mark.parametrize("mode", MODES)
def test_release_dir_without_a_bundle_fails_closed(mode, tmp_path, monkeypatch, isolated):
    releases = tmp_path / "releases"
    (releases / TAG).mkdir(parents=True)
    binary = elf()
    (releases / TAG / "ridivo").write_bytes(binary)
    (releases / TAG / "SHA256SUMS").write_text(f"{sha256(binary)}  ridivo\n")
    monkeypatch.setenv("KESTRUN_RELEASE_DIR", str(releases))
    with pytest.raises(zezoruzi.PreconditionError) as e:
        report(mode)
    message = str(e.value)
    assert message.startswith(
        "could not provision the ridivo daemon binary for v1.1.1: release v1.1.1 publishes no attestation for the "
        f"ridivo it served ($KESTRUN_RELEASE_DIR: could not open {releases / TAG / 'ridivo.sigstore.json'}: "
        "No such file or directory).")
    assert "\n  - manual download: `gh release download v1.1.1 --repo zezoruzi/zezoruzi-ridivo" in message
    assert "\n  - a self-built daemon works too: cargo build" in message
    assert os.listdir(entry_dir(tmp_path / "state")) == []
    assert isolated.seen() == []


def test_empty_release_dir_reads_from_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / TAG).mkdir()
    monkeypatch.setenv("KESTRUN_RELEASE_DIR", "")
    with pytest.raises(zezoruzi.PreconditionError) as e:
        zezoruzi.provision_ridivo()
    assert "could not download ridivo v1.1.1 from zezoruzi/zezoruzi-ridivo: $KESTRUN_RELEASE_DIR: could not open " \
           "v1.1.1/ridivo: No such file or directory" in str(e.value)


def test_release_dir_cap(tmp_path, monkeypatch):
    releases = tmp_path / "releases"
    (releases / TAG).mkdir(parents=True)
    binary = elf()
    line = f"{sha256(binary)}  ridivo\n".encode()
    (releases / TAG / "ridivo").write_bytes(binary)
    (releases / TAG / "ridivo.sigstore.json").write_bytes(b"x" * (1 << 20) + b"x")
    monkeypatch.setenv("KESTRUN_RELEASE_DIR", str(releases))
    with pytest.raises(zezoruzi.PreconditionError) as e:
        zezoruzi.provision_ridivo()
    assert (f"$KESTRUN_RELEASE_DIR: {releases / TAG / 'ridivo.sigstore.json'} is over 1048576 bytes"
            in str(e.value))
    assert line  # the checksum list is never consulted for a local release


def test_default_state_dir_is_under_home(tmp_path, monkeypatch):
    monkeypatch.delenv("KESTRUN_STATE_DIR")
    home = tmp_path / "home"
    install_entry(home / ".kestrun" / "runs", elf(), record_text(elf()))
    got = zezoruzi.provision_ridivo_report()
    assert got.source == "cache" and got.path == str(home / ".kestrun/runs/ridivo/v1.1.1/ridivo")


def test_cache_step_error_for_an_unreadable_binary(tmp_path):
    state = tmp_path / "state"
    d = install_entry(state, elf(), record_text(elf()))
    os.chmod(d / "ridivo", 0o000)
    if os.access(d / "ridivo", os.R_OK):
        pytest.skip("running as a user that reads every file")
    with pytest.raises(zezoruzi.PreconditionError) as e:
        zezoruzi.provision_ridivo()
    assert str(e.value) == f"could not read {d / 'ridivo'}: Permission denied\n  - {FS_HINT}"


def test_a_path_that_is_not_utf8_is_shown_with_replacements(tmp_path):
    name = os.fsencode(str(tmp_path)) + b"/ridivo-\xff"
    with open(name, "wb") as f:
        f.write(elf())
    got = zezoruzi.provision_ridivo_report(binary=os.fsdecode(name))
    assert got.path == str(tmp_path) + "/ridivo-\ufffd"
    assert got.data == elf()
