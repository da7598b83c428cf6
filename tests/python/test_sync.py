"""Whole trees: Session.sync_dir into the VM's /workspace and Session.download_dir back, against the
daemon stand-in, with the reports' invariants checked on every report."""

import asyncio
import io
import json
import os
import shutil
import stat
import tarfile

import pytest

import zezoruzi
from fakes.daemon import Script

MANIFEST = ".kestrun-sync-manifest.json"


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def checked(report):
    """The report, after the invariants every report keeps."""
    if report.unchanged:
        assert not report.full
        assert (report.uploaded_members, report.uploaded_bytes, report.deleted, report.refused_deletions) == (0, 0, 0, 0)
    assert (report.uploaded_bytes == 0) == (report.uploaded_members == 0)
    if report.full:
        assert (report.deleted, report.refused_deletions) == (0, 0)
    return report


def counts(r):
    return (r.uploaded_members, r.deleted, r.refused_deletions, r.full, r.unchanged)


def guest_manifest(daemon):
    return json.loads((daemon.root / "workspace" / MANIFEST).read_bytes())


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "src").mkdir(parents=True)
    (root / "src" / "main.py").write_text("print('hi')\n")
    (root / "README").write_text("readme\n")
    (root / "link").symlink_to("README")
    (root / ".git").mkdir()
    (root / ".git" / "HEAD").write_text("ref\n")
    return root


def test_first_unchanged_edit_and_removal(session, daemon, tree):
    first = checked(session.sync_dir(tree))
    assert counts(first) == (4, 0, 0, True, False) and first.uploaded_bytes > 0
    ws = daemon.root / "workspace"
    assert (ws / "src/main.py").read_text() == "print('hi')\n" and os.readlink(ws / "link") == "README"
    assert not (ws / ".git").exists()
    assert sorted(guest_manifest(daemon)["files"]) == ["README", "src/main.py"]
    assert daemon.execs.records == {}

    assert counts(checked(session.sync_dir(tree))) == (0, 0, 0, False, True)
    assert repr(session.sync_dir(tree)) == ("SyncReport(uploaded_members=0, uploaded_bytes=0, deleted=0, "
                                            "full=False, unchanged=True)")

    (tree / "README").write_text("changed\n")
    edited = checked(asyncio.run(session.sync_dir_async(tree)))
    assert counts(edited) == (1, 0, 0, False, False)
    assert (ws / "README").read_text() == "changed\n"

    (tree / "src" / "main.py").unlink()
    removed = checked(session.sync_dir(tree))
    assert counts(removed) == (0, 1, 0, False, False) and removed.uploaded_bytes == 0
    assert not (ws / "src/main.py").exists()
    (record,) = daemon.execs.records.values()
    assert "src/main.py" not in guest_manifest(daemon)["files"]


def test_full_sends_everything_and_deletes_nothing(session, daemon, tree):
    session.sync_dir(tree)
    (tree / "README").unlink()
    seen = len(daemon.received("/v1/fs/file"))
    full = checked(session.sync_dir(tree, full=True))
    assert counts(full) == (3, 0, 0, True, False)
    assert (daemon.root / "workspace/README").exists()
    assert [r.method for r in daemon.received("/v1/fs/file")[seen:]] == ["PUT"]  # no manifest read
    empty = tree.parent / "empty"
    empty.mkdir()
    assert counts(checked(session.sync_dir(empty, full=True))) == (0, 0, 0, True, False)
    assert guest_manifest(daemon) == {"version": 1, "files": {}, "symlinks": {}, "dirs": []}


def plant(daemon, **entries):
    manifest = guest_manifest(daemon)
    for collection, paths in entries.items():
        for path in paths:
            if collection == "dirs":
                manifest["dirs"].append(path)
            else:
                manifest[collection][path] = "0" * 64
    (daemon.root / "workspace" / MANIFEST).write_text(json.dumps(manifest))


# A manifest listing a path no local walk produces is not this sync's record: the pass is a full one
# and nothing it lists reaches `rm`. A backslash is a name a walk can list, so only its removal is refused.
@pytest.mark.parametrize("planted, expected", [
    ({"files": ["/etc/passwd"]}, (4, 0, 0, True, False)),
    ({"files": ["a/../../b"]}, (4, 0, 0, True, False)),
    ({"files": ["two//slashes"]}, (4, 0, 0, True, False)),
    ({"files": ["./x"]}, (4, 0, 0, True, False)),
    ({"files": [""]}, (4, 0, 0, True, False)),
    ({"files": ["a\0b"]}, (4, 0, 0, True, False)),
    ({"dirs": ["/"]}, (4, 0, 0, True, False)),
    ({"symlinks": ["d/.."]}, (4, 0, 0, True, False)),
    ({"files": ["back\\slash", MANIFEST]}, (0, 0, 1, False, False)),
])
def test_a_manifest_no_walk_could_write_is_never_acted_on(session, daemon, tree, planted, expected):
    session.sync_dir(tree)
    plant(daemon, **planted)
    assert counts(checked(session.sync_dir(tree))) == expected
    assert daemon.execs.records == {}
    listed = guest_manifest(daemon)
    assert sorted(listed["files"]) == ["README", "src/main.py"] and listed["dirs"] == ["src"]
    assert counts(checked(session.sync_dir(tree))) == (0, 0, 0, False, True)


def argument_bytes(argv):
    return sum(len(word.encode()) + 1 + 8 for word in argv)


def test_a_deleted_tree_of_60000_files_never_wedges_the_sync(session, daemon, tmp_path):
    """More gone paths than one command line holds: a gone directory is removed whole, and the rest
    are removed by several commands, each well under the kernel's limit."""
    root = tmp_path / "tree"
    stem = "a-rather-long-generated-file-name-of-the-kind-build-tools-write-"
    for top in ("big", "keep"):
        (root / top).mkdir(parents=True)
        for i in range(30000):
            (root / top / f"{stem}{i:05}").touch()
    assert checked(session.sync_dir(root)).uploaded_members == 60002
    ws = daemon.root / "workspace"
    shutil.rmtree(root / "big")
    for i in range(1, 30000):
        (root / "keep" / f"{stem}{i:05}").unlink()

    report = checked(session.sync_dir(root))
    assert counts(report) == (0, 60000, 0, False, False)
    assert sorted(str(p.relative_to(ws)) for p in ws.rglob("*")) == [MANIFEST, "keep", f"keep/{stem}00000"]
    commands = [body["command"] for body in daemon.execs.start_bodies]
    assert len(commands) > 1 and all(argument_bytes(c) <= 64 * 1024 for c in commands)
    assert all(c[:3] == ["rm", "-rf", "--"] for c in commands)
    assert sorted(p for c in commands for p in c[3:]) == sorted(
        ["big"] + [f"keep/{stem}{i:05}" for i in range(1, 30000)])
    assert counts(checked(session.sync_dir(root))) == (0, 0, 0, False, True)


@pytest.mark.parametrize("body", [b"not json", b'{"version":1,"files":{},"symlinks":{}}'])
def test_an_unreadable_manifest_counts_as_none(session, daemon, tree, body):
    (daemon.root / "workspace").mkdir()
    (daemon.root / "workspace" / MANIFEST).write_bytes(body)
    assert checked(session.sync_dir(tree)).full


def test_type_changes_both_ways(session, daemon, tree):
    session.sync_dir(tree)
    (tree / "README").unlink()
    (tree / "README").mkdir()
    (tree / "README" / "inner").write_text("x")
    (tree / "src" / "main.py").unlink()
    (tree / "src").rmdir()
    (tree / "src").write_text("now a file")
    report = checked(session.sync_dir(tree))
    assert report.deleted == 1  # src/main.py
    ws = daemon.root / "workspace"
    assert (ws / "README" / "inner").read_text() == "x" and (ws / "src").read_text() == "now a file"
    assert counts(checked(session.sync_dir(tree))) == (0, 0, 0, False, True)


def test_a_failed_removal_keeps_the_old_manifest(session, daemon, tree):
    session.sync_dir(tree)
    before = guest_manifest(daemon)
    (tree / "README").unlink()
    daemon.execs.confine = lambda argv, cwd, user: ["sh", "-c", "exit 1"]
    with pytest.raises(zezoruzi.ExecFailedError) as raised:
        session.sync_dir(tree)
    assert str(raised.value) == ("the in-guest removal of 1 deleted path(s) failed: exit Some(1). The uploaded members "
                                 "landed; the guest manifest was left as it was, so the next sync will order these "
                                 "deletions again.")
    assert guest_manifest(daemon) == before


def test_budgets_refuse_before_anything_is_sent(session, daemon, tmp_path):
    big = tmp_path / "big"
    big.mkdir()
    with open(big / "sparse", "wb") as f:
        f.truncate(513 * 1024 * 1024)  # apparent size over the budget, no blocks
    with pytest.raises(zezoruzi.InvalidArgError, match="512 MiB upload budget"):
        session.sync_dir(big)
    assert [r.method for r in daemon.requests] == ["GET"]  # the manifest read only
    with pytest.raises(zezoruzi.InvalidArgError):
        session.sync_dir(big, delete_timeout=-1)
    with pytest.raises(zezoruzi.InvalidArgError):
        session.sync_dir(big, delete_timeout=float("nan"))
    with pytest.raises(TypeError, match="full"):
        session.sync_dir(big, full=1)


def test_a_cancelled_sync_leaves_the_next_one_whole(session, daemon, tree):
    async def cancel_soon():
        task = asyncio.ensure_future(session.sync_dir_async(tree))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_soon())
    assert checked(session.sync_dir(tree)).uploaded_members in (0, 4)
    assert counts(checked(session.sync_dir(tree))) == (0, 0, 0, False, True)


def test_a_full_sync_records_the_digests_of_the_bytes_it_sent(session, daemon, tree):
    import hashlib
    (tree / "big.bin").write_bytes(os.urandom(3 * 1024 * 1024 + 7))
    (tree / "empty").write_bytes(b"")
    checked(session.sync_dir(tree, full=True))
    files = guest_manifest(daemon)["files"]
    assert files == {p: hashlib.sha256((tree / p).read_bytes()).hexdigest()
                     for p in ("README", "big.bin", "empty", "src/main.py")}
    assert counts(checked(session.sync_dir(tree))) == (0, 0, 0, False, True)


def _workspace_files(daemon):
    ws = daemon.root / "workspace"
    return {str(p.relative_to(ws)): p.read_bytes() for p in ws.rglob("*") if p.is_file() and p.name != MANIFEST}


def _big_tree(tree):
    """The tree with a 12 MiB file sorted first: the archive is still on its way while it is read."""
    (tree / "a-big.bin").write_bytes(os.urandom(12 << 20))
    return tree


def test_a_sync_cut_mid_stream_keeps_the_old_manifest_and_the_next_repairs(session, daemon, tree):
    from fakes.daemon_files import TransferFaults
    checked(session.sync_dir(tree))
    old = guest_manifest(daemon)
    _big_tree(tree)
    (tree / "README").write_text("edited\n")
    daemon.files.faults = TransferFaults(cut_after=3 << 20, transfers=2)  # the manifest read, then the upload
    with pytest.raises(zezoruzi.RetryableError, match="PUT /v1/fs/tar"):
        session.sync_dir(tree)
    assert guest_manifest(daemon) == old
    assert (daemon.root / "workspace" / "README").read_text() == "readme\n"
    repaired = checked(session.sync_dir(tree))
    assert counts(repaired) == (2, 0, 0, False, False)
    assert _workspace_files(daemon)["a-big.bin"] == (tree / "a-big.bin").read_bytes()
    assert counts(checked(session.sync_dir(tree))) == (0, 0, 0, False, True)


def test_a_sync_cancelled_mid_stream_keeps_the_old_manifest(session, daemon, tree):
    from fakes.daemon_files import TransferFaults
    checked(session.sync_dir(tree))
    old = guest_manifest(daemon)
    _big_tree(tree)
    daemon.files.faults = TransferFaults(piece=256 * 1024, every=0.02, transfers=2)

    async def cancel_mid_stream():
        task = asyncio.ensure_future(session.sync_dir_async(tree))
        while daemon.files.faults is not None and daemon.files.faults.transfers > 0:
            await asyncio.sleep(0.01)  # until the upload has begun
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_mid_stream())
    assert guest_manifest(daemon) == old
    assert counts(checked(session.sync_dir(tree))) == (1, 0, 0, False, False)
    assert counts(checked(session.sync_dir(tree))) == (0, 0, 0, False, True)


def test_a_file_that_changes_size_while_the_archive_streams_fails_the_sync(session, daemon, tree):
    from fakes.daemon_files import TransferFaults
    checked(session.sync_dir(tree))
    old = guest_manifest(daemon)
    # The daemon stops reading early on: the archive can run ahead by its pieces and the socket
    # buffers, well short of the 32 MiB in front of the late file.
    (tree / "a-big.bin").write_bytes(os.urandom(32 << 20))
    (tree / "z-late.txt").write_text("short")
    daemon.files.faults = TransferFaults(stall_after=1 << 20, stall_for=1.5, transfers=2)

    async def grow_while_streaming():
        task = asyncio.ensure_future(session.sync_dir_async(tree))
        while daemon.files.faults is not None and daemon.files.faults.transfers > 0:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)
        with open(tree / "z-late.txt", "a") as f:
            f.write(" and longer now")
        return await task

    with pytest.raises(zezoruzi.InvalidArgError, match=r"z-late\.txt: the file changed size since the scan \(5 bytes"):
        asyncio.run(grow_while_streaming())
    assert guest_manifest(daemon) == old
    assert not (daemon.root / "workspace" / "z-late.txt").exists()
    assert counts(checked(session.sync_dir(tree))) == (2, 0, 0, False, False)
    assert (daemon.root / "workspace" / "z-late.txt").read_text() == "short and longer now"


# ---- download_dir ----------------------------------------------------------------------------

def test_download_dir_brings_back_the_selected_regular_files(session, daemon, tmp_path):
    remote = daemon.root / "out"
    (remote / "sub").mkdir(parents=True)
    (remote / "a.txt").write_text("hello world!")
    (remote / "sub" / "b.md").write_text("b")
    (remote / ".git").mkdir()
    (remote / ".git" / "config").write_text("no")
    (remote / "ln").symlink_to("a.txt")
    os.mkfifo(remote / "fifo")
    local = tmp_path / "local"
    local.mkdir()
    got = session.download_dir("/out", local, ["**"])
    assert [(f.path, f.size) for f in got] == [("a.txt", 12), ("sub/b.md", 1)]
    assert repr(got[0]) == "DownloadedFile(path=a.txt, size=12)"
    assert sorted(p.name for p in local.rglob("*")) == ["a.txt", "b.md", "sub"]
    again = asyncio.run(session.download_dir_async("/out", str(local), ["*.md"]))
    assert [f.path for f in again] == ["sub/b.md"]
    assert session.download_dir("/out", local, []) == []
    with pytest.raises(TypeError, match="globs"):
        session.download_dir("/out", local, "**")
    with pytest.raises(zezoruzi.InvalidArgError, match="artifacts glob \\[ does not compile"):
        session.download_dir("/out", local, ["["])
    with pytest.raises(zezoruzi.InvalidArgError, match="writing a.txt: "):
        session.download_dir("/out", tmp_path / "missing", ["a.txt"])


def hostile(build):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        build(tar)
    return out.getvalue()


def add_file(tar, name, data=b"pwned", **attrs):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    for k, v in attrs.items():
        setattr(info, k, v)
    tar.addfile(info, io.BytesIO(data))


def add_entry(tar, name, kind, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    tar.addfile(info)


HOSTILE = {
    "dot-dot": lambda t: add_file(t, "../escape"),
    "absolute": lambda t: add_file(t, "/tmp/zz-absolute-escape"),
    "link then file through it": lambda t: (add_entry(t, "ln", tarfile.SYMTYPE, ".."), add_file(t, "ln/escape")),
    "hard link": lambda t: (add_file(t, "real", b"ok"), add_entry(t, "hard", tarfile.LNKTYPE, "../escape")),
    "device": lambda t: add_entry(t, "dev", tarfile.CHRTYPE),
    "fifo": lambda t: add_entry(t, "fifo", tarfile.FIFOTYPE),
    "setuid mode": lambda t: add_file(t, "suid", b"x", mode=0o4777),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_download_dir_trusts_nothing_in_the_archive(session, daemon, tmp_path, name):
    local = tmp_path / "in" / "local"
    local.mkdir(parents=True)
    (local / "outlink").symlink_to(tmp_path / "elsewhere")
    (tmp_path / "elsewhere").mkdir()
    daemon.script("/v1/fs/tar", Script(status=200, body=hostile(HOSTILE[name])))
    written = session.download_dir("/any", local, ["**"])
    assert not (tmp_path / "in" / "escape").exists() and not (local.parent / "escape").exists()
    assert not os.path.exists("/tmp/zz-absolute-escape")
    assert list((tmp_path / "elsewhere").iterdir()) == []
    for f in written:
        st = os.lstat(local / f.path.lstrip("/"))
        assert stat.S_ISREG(st.st_mode) and st.st_mode & 0o7777 <= 0o777



# ---- names that are not UTF-8 ----------------------------------------------------------------

def test_a_name_that_is_not_utf8_syncs_and_comes_back_under_its_text_form(session, daemon, tmp_path):
    """The member is packed from the bytes the walk listed and travels under the name's text form,
    with each invalid byte shown as U+FFFD; coming back, it is written under that name."""
    root = tmp_path / "tree"
    (root / os.fsdecode(b"dir\xff")).mkdir(parents=True)
    (root / os.fsdecode(b"bad\xff\xfe")).write_bytes(b"top")
    (root / os.fsdecode(b"dir\xff") / os.fsdecode(b"in\xc3")).write_bytes(b"inner")
    (root / "plain.txt").write_bytes(b"plain")
    first = checked(session.sync_dir(root))
    assert counts(first) == (4, 0, 0, True, False)
    ws = daemon.root / "workspace"
    assert (ws / "bad\ufffd\ufffd").read_bytes() == b"top" and (ws / "dir\ufffd" / "in\ufffd").read_bytes() == b"inner"
    assert sorted(guest_manifest(daemon)["files"]) == ["bad\ufffd\ufffd", "dir\ufffd/in\ufffd", "plain.txt"]
    assert counts(checked(session.sync_dir(root))) == (0, 0, 0, False, True)

    back = tmp_path / "back"
    back.mkdir()
    got = session.download_dir("/workspace", back, ["**"])
    assert sorted((f.path, f.size) for f in got if f.path != MANIFEST) == [
        ("bad\ufffd\ufffd", 3), ("dir\ufffd/in\ufffd", 5), ("plain.txt", 5)]
    for f in got:
        assert (back / f.path).stat().st_size == f.size


@pytest.mark.parametrize("raw, shown", [
    (b"bad\xff\xfe", "bad\ufffd\ufffd"),
    (b"sub\xe9/file", "sub\ufffd/file"),
    (b"ok/caf\xc3\xa9", "ok/caf\u00e9"),
])
def test_download_dir_reports_the_name_it_wrote_a_non_utf8_member_under(session, daemon, tmp_path, raw, shown):
    remote = os.path.join(os.fsencode(daemon.root), b"out", raw)
    os.makedirs(os.path.dirname(remote), exist_ok=True)
    with open(remote, "wb") as f:
        f.write(b"bytes")
    local = tmp_path / "local"
    local.mkdir()
    (written,) = session.download_dir("/out", local, ["**"])
    assert (written.path, written.size) == (shown, 5)
    assert (local / written.path).read_bytes() == b"bytes"
    assert repr(written) == f"DownloadedFile(path={shown}, size=5)"
