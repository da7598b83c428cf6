"""The build context through the probe: what docker build would take, and what it refuses."""
import os

import pytest

from images_support import write_tree


def test_collects_like_docker_build(kit, tmp_path):
    write_tree(tmp_path, {"Dockerfile": b"FROM x", ".dockerignore": b"\xef\xbb\xbf.env\n*.log\n!keep.log\n",
                          "Dockerfile.dockerignore": b"*.log\n", ".env": b"SECRET=1", "app.log": b"",
                          "keep.log": b"", "src/run.sh": (b"#!/bin/sh", 0o744), "sub/Dockerfile": b"nested",
                          "tools/ridivo": b"nested daemon"})
    os.symlink("src", tmp_path / "link")
    os.mkfifo(tmp_path / "fifo")
    entries, warnings, project = kit.collect_context(tmp_path)
    # Dockerfile.dockerignore wins, so .env is taken and every *.log is ignored.
    assert [(n, m) for n, _, m in entries] == [(".env", 0o644), ("src/run.sh", 0o755),
                                              ("sub/Dockerfile", 0o644), ("tools/ridivo", 0o644)]
    assert warnings == [
        "skipped fifo: it is not a regular file (a socket, FIFO or device), which the build artifact cannot carry",
        "skipped link: it is a symlink, which the build artifact cannot carry; copy the file it points to into the "
        "context instead"]
    assert project is None
    (tmp_path / "Dockerfile.dockerignore").unlink()
    names = [n for n, _, _ in kit.collect_context(tmp_path)[0]]
    assert ".env" not in names and "keep.log" in names  # the byte order mark did not hide the first pattern


def test_the_ceiling_boundary(kit, tmp_path):
    write_tree(tmp_path, {"a": b"a" * 700, "b/c": b"c" * 324})
    assert len(kit.collect_context(tmp_path, ceiling=1024)[0]) == 2
    with pytest.raises(kit.InvalidArgError) as caught:
        kit.collect_context(tmp_path, ceiling=1023)
    assert str(caught.value) == (
        "the build context is over 1023 bytes (5 GiB) by b/c, which is S3's limit for the single PutObject the "
        "artifact is uploaded with. Exclude what the Dockerfile does not copy in .dockerignore.")


def test_project_files_are_checked_after_the_context(kit, tmp_path):
    write_tree(tmp_path / "ctx", {"ridivo": b"x"})
    write_tree(tmp_path / "proj", {"uv.lock": b""})
    with pytest.raises(kit.InvalidArgError):
        kit.collect_context(tmp_path / "ctx", tmp_path / "proj")
    (tmp_path / "ctx" / "ridivo").unlink()
    with pytest.raises(kit.PreconditionError) as caught:
        kit.collect_context(tmp_path / "ctx", tmp_path / "proj")
    assert "has uv.lock but no pyproject.toml" in str(caught.value)
    write_tree(tmp_path / "proj", {"pyproject.toml": b"[p]"})
    assert kit.collect_context(None, tmp_path / "proj") == ([], None, (b"[p]", b""))
