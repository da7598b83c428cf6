"""What a hostile VM sends back is refused or defused: a member name holding NUL is never cut into
another name, modes from an archive pass through the umask, an error body cannot drive a terminal,
and an endpoint with user info is refused before it can be quoted anywhere."""

import io
import os
import stat
import tarfile

import pytest

import zezoruzi
from fakes.daemon import Script


@pytest.fixture
def session(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def pax_record(key: bytes, value: bytes) -> bytes:
    body = key + b"=" + value + b"\n"
    n = len(body) + 2
    while len(str(n)) + 1 + len(body) != n:
        n += 1
    return str(n).encode() + b" " + body


def ustar_header(name: bytes, size: int, kind: bytes, mode: int = 0o644) -> bytes:
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"%07o\0" % mode
    h[108:124] = b"0000000\0" * 2
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"00000000000\0"
    h[156:157] = kind
    h[257:265] = b"ustar\x0000"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def padded(b: bytes) -> bytes:
    return b + b"\0" * (-len(b) % 512)


def archive_with_nul_name() -> bytes:
    """A member named a<NUL>b.txt by its extended header, after an ordinary one; a reader that cuts
    the name writes it as "a"."""
    ok = tarfile.TarInfo("ok.txt")
    ok.size = 2
    first = io.BytesIO()
    with tarfile.open(fileobj=first, mode="w", format=tarfile.USTAR_FORMAT) as t:
        t.addfile(ok, io.BytesIO(b"ok"))
    record = pax_record(b"path", b"a\0b.txt")
    data = b"payload"
    nul = ustar_header(b"PaxHeader", len(record), b"x") + padded(record) + ustar_header(b"x.txt", len(data), b"0") + padded(data)
    return first.getvalue()[:1024] + nul + b"\0" * 1024


def archive_with_modes() -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, mode in [("open.sh", 0o777), ("setid", 0o6777), ("plain", 0o644)]:
            info = tarfile.TarInfo(name)
            info.size, info.mode = 1, mode
            t.addfile(info, io.BytesIO(b"x"))
    return out.getvalue()


def case_nul_name(session, daemon, tmp_path):
    daemon.script("/v1/fs/tar", Script(status=200, body=archive_with_nul_name()))
    with pytest.raises(zezoruzi.InvalidArgError) as caught:
        session.download_dir("/w", str(tmp_path), ["**"])
    assert str(caught.value).startswith("a member's path: the archive names a member \"a\" followed by a NUL byte")
    assert "rename that file in the VM" in str(caught.value)
    assert sorted(os.listdir(tmp_path)) == ["ok.txt"]


def case_umask(session, daemon, tmp_path):
    daemon.script("/v1/fs/tar", Script(status=200, body=archive_with_modes()))
    old = os.umask(0o077)
    try:
        written = session.download_dir("/w", str(tmp_path), ["**"])
    finally:
        os.umask(old)
    assert [f.path for f in written] == ["open.sh", "setid", "plain"]
    modes = {name: stat.S_IMODE(os.stat(tmp_path / name).st_mode) for name in ("open.sh", "setid", "plain")}
    assert modes == {"open.sh": 0o700, "setid": 0o700, "plain": 0o600}


def case_control_characters(session, daemon, tmp_path):
    daemon.script("/v1/health", Script(status=500, body=b"\x1b[2Jcleared\r\nINFO forged line\x07\x00 end \n"))
    with pytest.raises(zezoruzi.RetryableError) as caught:
        session.health()
    assert str(caught.value) == "GET /v1/health -> 500: \\u{1b}[2Jcleared\\r\\nINFO forged line\\u{7}\\0 end"


def case_user_info(session, daemon, tmp_path):
    for endpoint in ["http://SECRET@127.0.0.1:1", "https://user:SECRET@host", "user:SECRET@host:9000/x"]:
        with pytest.raises(zezoruzi.InvalidArgError) as caught:
            zezoruzi.Session.direct(endpoint, "token")
        assert "SECRET" not in str(caught.value) and "user info" in str(caught.value)
    # An "@" past the authority is a path, not user info.
    zezoruzi.Session.direct("http://127.0.0.1:1/a@b", "token")


@pytest.mark.parametrize("case", [case_nul_name, case_umask, case_control_characters, case_user_info],
                         ids=["NUL in a member name", "umask", "control characters in an error body", "user info"])
def test_hostile_answers(session, daemon, tmp_path, case):
    case(session, daemon, tmp_path)
