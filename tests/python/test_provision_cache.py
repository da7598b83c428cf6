"""The daemon cache under attack and under contention: links planted at every name, a directory
others can write, and two processes provisioning one version at once."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
import zezoruzi

from provision_kit import FS_HINT, elf, entry_dir, install_entry, record_text, serve_checksummed, sha256

GOOD = elf(fill=b"\x07")


@pytest.fixture(autouse=True)
def release(release_env):
    """Nothing leaves loopback; the release proves itself by checksum."""
    serve_checksummed(release_env, GOOD)
    return release_env


@pytest.fixture
def state(tmp_path) -> Path:
    return tmp_path / "state"


@pytest.fixture
def outside(tmp_path) -> Path:
    """A file the cache must never write through: an aarch64 ELF with its own valid-looking record."""
    target = tmp_path / "outside"
    target.mkdir()
    (target / "planted").write_bytes(elf(fill=b"\x66"))
    return target / "planted"


def assert_untouched(outside: Path) -> None:
    assert outside.read_bytes() == elf(fill=b"\x66")


def assert_consistent(state: Path) -> None:
    d = entry_dir(state)
    assert sorted(os.listdir(d)) == ["ridivo", "ridivo.verified.json"]
    assert not os.path.islink(d / "ridivo") and not os.path.islink(d / "ridivo.verified.json")
    assert (d / "ridivo").read_bytes() == GOOD
    assert (d / "ridivo.verified.json").read_text() == record_text(GOOD)


def test_link_at_the_binary_is_never_trusted(state, outside):
    d = install_entry(state, b"", record_text(outside.read_bytes()))
    (d / "ridivo").unlink()
    (d / "ridivo").symlink_to(outside)
    got = zezoruzi.provision_ridivo_report()
    assert (got.source, got.data) == ("fetched", GOOD)
    assert_consistent(state)
    assert_untouched(outside)


def test_link_at_the_record_is_never_trusted(state, outside, tmp_path):
    d = install_entry(state, GOOD, None)
    fake_record = tmp_path / "record.json"
    fake_record.write_text(record_text(GOOD, "attestation"))
    (d / "ridivo.verified.json").symlink_to(fake_record)
    got = zezoruzi.provision_ridivo_report()
    assert (got.source, got.verification) == ("fetched", "checksum")
    assert_consistent(state)
    assert fake_record.read_text() == record_text(GOOD, "attestation")


def test_link_at_the_partial_is_replaced_not_followed(state, outside):
    d = install_entry(state, b"", None)
    (d / "ridivo").unlink()
    # This process's partial names, as the cache would name them.
    for name in ("ridivo", "ridivo.verified.json"):
        (d / f".{name}.partial-{os.getpid()}").symlink_to(outside)
    got = zezoruzi.provision_ridivo_report()
    assert got.source == "fetched"
    assert_consistent(state)
    assert_untouched(outside)


@pytest.mark.parametrize("which", ["ridivo", "version"])
def test_link_at_a_directory_name_is_refused(which, state, outside):
    target_dir = outside.parent
    if which == "ridivo":
        state.mkdir()
        (state / "ridivo").symlink_to(target_dir)
        bad = state / "ridivo"
    else:
        (state / "ridivo").mkdir(parents=True, mode=0o700)
        entry_dir(state).symlink_to(target_dir)
        bad = entry_dir(state)
    with pytest.raises(zezoruzi.PreconditionError) as e:
        zezoruzi.provision_ridivo()
    assert str(e.value) == (f"could not read {bad}: it is a symbolic link or not a directory, so the cache cannot "
                            f"be trusted\n  - {FS_HINT}")
    assert sorted(os.listdir(target_dir)) == ["planted"]
    assert_untouched(outside)


@pytest.mark.parametrize("which", ["ridivo", "version"])
def test_directory_writable_by_others_is_refused(which, state):
    d = install_entry(state, GOOD, record_text(GOOD))
    bad = state / "ridivo" if which == "ridivo" else d
    os.chmod(bad, 0o770 if which == "ridivo" else 0o707)
    with pytest.raises(zezoruzi.PreconditionError) as e:
        zezoruzi.provision_ridivo()
    assert str(e.value).startswith(f"could not read {bad}: it is not owned by this user or is writable by group or "
                                   "others")
    assert str(e.value).endswith(FS_HINT)


def test_new_directories_are_owner_only(state):
    zezoruzi.provision_ridivo()
    for d in (state, state / "ridivo", entry_dir(state)):
        assert os.stat(d).st_mode & 0o777 == 0o700


PROVISION = """
import sys, zezoruzi
sys.stdin.readline()  # start together
got = zezoruzi.provision_ridivo_report()
print(got.source, got.sha256)
"""


def test_two_processes_provision_one_version_at_once(state, release):
    env = dict(os.environ)
    procs = [subprocess.Popen([sys.executable, "-c", PROVISION], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, text=True) for _ in range(2)]
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    answers = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0 and err == ""
        answers.append(out.split())
    assert sorted(a[0] for a in answers) in (["cache", "fetched"], ["fetched", "fetched"])
    assert {a[1] for a in answers} == {sha256(GOOD)}
    assert_consistent(state)


CANCEL = """
import asyncio, os, sys, zezoruzi

async def main():
    task = asyncio.ensure_future(zezoruzi.provision_ridivo_async())
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    # The detached provisioning still finishes its work and installs the entry.
    record = os.path.join(sys.argv[1], "ridivo", "v1.1.1", "ridivo.verified.json")
    while not os.path.exists(record):
        await asyncio.sleep(0.01)
    got = await zezoruzi.provision_ridivo_report_async()
    print(got.source)

asyncio.run(main())
"""


def test_cancelled_awaitable_detaches_and_the_process_exits_cleanly(state):
    done = subprocess.run([sys.executable, "-c", CANCEL, str(state)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.strip() == "cache"
    assert_consistent(state)


DAEMON_AT_EXIT = """
import sys, threading, time, zezoruzi

def loop():
    while True:
        zezoruzi.provision_ridivo(state_dir=sys.argv[1])  # cache hits into lent bytes objects

for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


def test_daemon_threads_inside_cache_hits_let_the_process_exit(state):
    install_entry(state, elf(size=8 << 20), record_text(elf(size=8 << 20)))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, str(state)], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ))
        assert done.returncode == 0 and done.stderr == ""
