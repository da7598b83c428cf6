"""Single files and tar trees between the caller and the VM, against the daemon stand-in's file API:
Session.upload_file, upload_tar, download_file, download_tar and file_exists, blocking and awaited,
directly and through the endpoint proxy."""

import asyncio
import io
import os
import tarfile

import pytest

import zezoruzi
from fakes.daemon import Script
from fakes.fixtures import VM_ID

REGION = zezoruzi.Region.us_east_1()


@pytest.fixture(params=["direct", "proxied"])
def session(request, daemon):
    if request.param == "direct":
        return zezoruzi.Session.direct(daemon.url, daemon.agent_token)
    proxy = request.getfixturevalue("proxied_vm")
    return zezoruzi.Session.attach(REGION, VM_ID, proxy.endpoint, daemon.agent_token)


def both(session, method, *args, **kwargs):
    """The blocking method, then its twin on a fresh loop."""
    blocking = getattr(session, method)(*args, **kwargs)
    awaited = asyncio.run(getattr(session, method + "_async")(*args, **kwargs))
    return blocking, awaited


def tar_of(members):
    """A tar of (name, bytes) files."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def test_a_file_goes_up_and_comes_back_whole(session, daemon):
    data = os.urandom(3 * 1024 * 1024 + 11)
    assert both(session, "upload_file", "/workspace/dir/blob.bin", data) == (None, None)
    assert (daemon.root / "workspace/dir/blob.bin").read_bytes() == data
    assert both(session, "download_file", "/workspace/dir/blob.bin") == (data, data)
    assert both(session, "upload_file", "/workspace/empty", b"") == (None, None)
    assert (daemon.root / "workspace/empty").read_bytes() == b""
    assert both(session, "download_file", "/workspace/empty") == (b"", b"")


def test_mode_is_sent_as_its_text(session, daemon):
    session.upload_file("/w/run.sh", b"#!/bin/sh\n", mode="0755")
    assert (daemon.root / "w/run.sh").stat().st_mode & 0o7777 == 0o755
    assert [r.path for r in daemon.received("/v1/fs/file")][-1].endswith("run.sh&mode=0755")


def test_line_ranges_are_sliced_by_the_daemon(session, daemon):
    (daemon.root / "log").write_bytes(b"".join(b"line %d\n" % i for i in range(1, 11)))
    cases = [({}, b"".join(b"line %d\n" % i for i in range(1, 11))),
             ({"start_line": 5, "end_line": 5}, b"line 5\n"),
             ({"start_line": 9}, b"line 9\nline 10\n"),
             ({"end_line": 2}, b"line 1\nline 2\n"),
             ({"start_line": 1_000_000}, b"")]
    for kwargs, expected in cases:
        assert both(session, "download_file", "/log", **kwargs) == (expected, expected)
    queries = [r.path.split("?")[1].replace("%2F", "/") for r in daemon.received("/v1/fs/file")]
    assert "path=/log&start_line=9" in queries and "path=/log&end_line=2" in queries


def test_inverted_ranges_are_refused_before_any_request(session, daemon):
    cases = [({"start_line": 0}, "start_line is 1-based, so 0 is not a line. Line 1 is the first line; a caller "
                                 "working from 0-based offsets wants start_line=1."),
             ({"start_line": 3, "end_line": 2}, "end_line 2 is before start_line 3. Both bounds are 1-based"),
             ({"end_line": 0}, "end_line 0 is before start_line 1. ")]
    for kwargs, message in cases:
        with pytest.raises(zezoruzi.InvalidArgError) as raised:
            session.download_file("/log", **kwargs)
        assert str(raised.value).startswith(message)
        with pytest.raises(zezoruzi.InvalidArgError):
            asyncio.run(session.download_file_async("/log", **kwargs))
    assert daemon.received("/v1/fs/file") == []


def test_file_exists_tells_absence_from_refusal(session, daemon):
    (daemon.root / "here").write_bytes(b"x")
    assert both(session, "file_exists", "/here") == (True, True)
    assert both(session, "file_exists", "/not/here") == (False, False)
    with pytest.raises(zezoruzi.ProtocolError) as missing:
        session.download_file("/not/here")
    assert missing.value.wire_kind == "NotFound"
    daemon.script("/v1/fs/file", Script(status=401, body=b'{"error":"unauthorized"}'))
    with pytest.raises(zezoruzi.CredentialsError):
        session.file_exists("/here")


def test_trees_go_up_and_come_back_with_relative_names(session, daemon):
    archive = tar_of([("a.txt", b"alpha"), ("sub/b.txt", b"beta")])
    assert both(session, "upload_tar", "/workspace/t", archive) == (None, None)
    assert (daemon.root / "workspace/t/sub/b.txt").read_bytes() == b"beta"
    (daemon.root / "workspace/t/link").symlink_to("a.txt")
    for got in both(session, "download_tar", "/workspace/t"):
        with tarfile.open(fileobj=io.BytesIO(got)) as tar:
            members = {m.name: m for m in tar.getmembers()}
        assert sorted(members) == ["a.txt", "link", "sub", "sub/b.txt"]
        assert members["link"].issym() and members["sub"].isdir()


def test_arguments_are_checked_by_type(daemon):
    s = zezoruzi.Session.direct(daemon.url, daemon.agent_token)
    with pytest.raises(TypeError, match="data"):
        s.upload_file("/a", bytearray(b"x"))
    with pytest.raises(TypeError, match="mode"):
        s.upload_file("/a", b"x", mode=0o755)
    with pytest.raises(TypeError):
        s.upload_file("/a", b"x", "0755")
    with pytest.raises(TypeError, match="path"):
        s.upload_file(__import__("pathlib").Path("/a"), b"x")
    with pytest.raises(OverflowError):
        s.download_file("/a", start_line=-1)
    pending = s.upload_tar_async("/w", "not bytes")
    assert asyncio.iscoroutine(pending)
    with pytest.raises(TypeError, match="archive"):
        asyncio.run(pending)
    assert daemon.requests == []


def test_a_cut_upload_leaves_the_old_file(daemon):
    s = zezoruzi.Session.direct(daemon.url, daemon.agent_token)
    s.upload_file("/keep", b"old")
    from fakes.daemon_files import TransferFaults
    # Twice: a write that fails on a kept-alive connection is sent once more on a fresh one.
    daemon.files.faults = TransferFaults(cut_after=64 * 1024, transfers=2)
    with pytest.raises(zezoruzi.RetryableError):
        s.upload_file("/keep", os.urandom(1024 * 1024))
    assert (daemon.root / "keep").read_bytes() == b"old"
    assert [p.name for p in daemon.root.iterdir() if p.name.startswith(".zz-put-")] == []


def test_hostile_uploads_are_refused_by_the_stand_in(daemon):
    s = zezoruzi.Session.direct(daemon.url, daemon.agent_token)
    with pytest.raises(zezoruzi.ProtocolError, match="bad_archive"):
        s.upload_tar("/w", tar_of([("../escape", b"x")]))
    assert not (daemon.root / "escape").exists()
