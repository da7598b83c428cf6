"""Uploads staged for a non-root default user, with the real upload script run in the stand-in's
default-user mode: every exec chrooted into the VM root, as the default user unless it asks for root."""

import os
import stat

import pytest

import zezoruzi
from fakes.daemon import Script
from fakes.guest_user import why_not_available

UID = GID = 4242

pytestmark = pytest.mark.skipif(why_not_available() is not None, reason=str(why_not_available()))


@pytest.fixture
def guest(daemon):
    daemon.use_default_user(UID, GID)
    return daemon


@pytest.fixture
def session(guest):
    return zezoruzi.Session.direct(guest.url, guest.agent_token)


def stages(daemon):
    return [p.name for p in (daemon.root / "tmp").iterdir() if p.name.startswith(".zezoruzi-upload-")]


def owner_and_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def test_a_file_lands_as_the_default_user_after_the_steps_in_order(session, guest):
    session.upload_file("/workspace/a.txt", b"hello", mode="0640")
    ws = guest.root / "workspace"
    assert (ws / "a.txt").read_bytes() == b"hello"
    assert owner_and_mode(ws / "a.txt") == (UID, GID, 0o640)
    assert owner_and_mode(ws)[:2] == (UID, GID)
    paths = [(r.method, r.path.split("?")[0]) for r in guest.requests]
    starts = [i for i, p in enumerate(paths) if p == ("POST", "/v1/exec/start")]
    (put,) = [i for i, p in enumerate(paths) if p[1] == "/v1/fs/file"]
    assert paths[0] == ("GET", "/v1/health")
    assert len(starts) == 4 and starts[1] < put < starts[2]  # id, prepare | PUT | handoff, install-file
    assert guest.requests[put].path.startswith("/v1/fs/file?path=%2Ftmp%2F.zezoruzi-upload-")
    assert guest.requests[put].path.endswith("%2Fpayload&mode=0640")
    assert stages(guest) == []

    # One identity probe per session, clones included; the default mode when none is given.
    session.upload_file("/workspace/b.txt", b"b")
    assert [r.path for r in guest.requests].count("/v1/health") == 1
    assert owner_and_mode(ws / "b.txt") == (UID, GID, 0o644)


def test_a_tree_lands_as_the_default_user_and_syncs_replace_types(session, guest, tmp_path):
    tree = tmp_path / "t"
    (tree / "d").mkdir(parents=True)
    (tree / "d" / "f").write_text("1")
    (tree / "l").symlink_to("d/f")
    assert session.sync_dir(tree).uploaded_members == 3
    ws = guest.root / "workspace"
    assert owner_and_mode(ws / "d" / "f")[:2] == (UID, GID) and os.readlink(ws / "l") == "d/f"
    (tree / "d" / "f").unlink()
    (tree / "d").rmdir()
    (tree / "d").write_text("now a file")
    report = session.sync_dir(tree)
    assert (report.deleted, report.uploaded_members) == (1, 1)
    assert (ws / "d").read_text() == "now a file"
    assert session.sync_dir(tree).unchanged
    assert stages(guest) == []


def test_links_on_the_path_are_refused(session, guest):
    (guest.root / "workspace").mkdir(mode=0o755)
    (guest.root / "workspace" / "evil").symlink_to("/etc")
    with pytest.raises(zezoruzi.ExecFailedError) as raised:
        session.upload_file("/workspace/evil/passwd", b"root::0:0::/:/bin/sh\n")
    assert str(raised.value) == ("upload ownership handoff failed: refusing upload through a symbolic link: "
                                 "/workspace/evil")
    assert stages(guest) == []


def test_failed_steps_clean_up_their_stage(session, guest):
    guest.script("/v1/fs/file", Script(status=507, body=b'{"error":"insufficient_storage"}'))
    with pytest.raises(zezoruzi.PlatformError):
        session.upload_file("/workspace/x", b"x")
    assert stages(guest) == []  # cleanup-private, since the stage was still root's
    (guest.root / "workspace" / "plain").write_text("a file, not a directory")
    with pytest.raises(zezoruzi.ExecFailedError, match="upload ownership handoff failed: mkdir"):
        session.upload_file("/workspace/plain/x", b"x")
    assert stages(guest) == []


def test_relative_and_trailing_slash_destinations_are_refused(session, guest):
    for path in ["workspace/a.txt", "/", "/workspace/dir/"]:
        with pytest.raises(zezoruzi.InvalidArgError, match="a non-root upload needs an absolute path"):
            session.upload_file(path, b"x")
    assert [r.path for r in guest.requests if r.path.startswith("/v1/fs")] == []
