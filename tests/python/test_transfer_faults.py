"""Large transfers live as long as they make progress: with a 2 s request timeout, an attached
session's transfers throttled to last several timeouts succeed both ways, a stalled one fails as
idle, and a cut one is retryable and leaves nothing behind."""

import os

import pytest

import zezoruzi
from fakes.daemon_files import TransferFaults
from fakes.fixtures import VM_ID

PIECE = 64 * 1024


@pytest.fixture
def session(daemon, proxied_vm):
    return zezoruzi.Session.attach(zezoruzi.Region.us_east_1(), VM_ID, proxied_vm.endpoint, daemon.agent_token,
                                   request_timeout=2)


def test_throttled_transfers_outlive_the_request_timeout(session, daemon):
    # About 7 s each way at 8 MiB/s, three and a half request timeouts. The upload is large enough
    # that what the socket buffers hold at its end drains well within one timeout.
    data = os.urandom(56 * 1024 * 1024)
    daemon.files.faults = TransferFaults(piece=512 * 1024, every=0.0625)
    session.upload_file("/slow/up", data)
    assert (daemon.root / "slow/up").read_bytes() == data
    daemon.files.faults = TransferFaults(piece=512 * 1024, every=0.0625)
    assert session.download_file("/slow/up") == data


def test_a_stalled_download_fails_as_idle(session, daemon):
    (daemon.root / "big").write_bytes(os.urandom(4 * 1024 * 1024))
    daemon.files.faults = TransferFaults(stall_after=PIECE * 4, stall_for=6)
    with pytest.raises(zezoruzi.RetryableError, match="response body went idle") as raised:
        session.download_file("/big")
    assert raised.value.wire_kind == "Transport"


def test_a_stalled_upload_fails_as_idle(session, daemon):
    daemon.files.faults = TransferFaults(stall_after=1024 * 1024, stall_for=8)
    with pytest.raises(zezoruzi.RetryableError) as raised:
        session.upload_file("/stalled", os.urandom(96 * 1024 * 1024))
    assert str(raised.value).startswith("PUT /v1/fs/file?path=%2Fstalled request body went idle")
    assert not (daemon.root / "stalled").exists()


def test_a_cut_download_is_retryable_and_download_dir_writes_nothing(session, daemon, tmp_path):
    tmp_path = tmp_path / "local"
    tmp_path.mkdir()
    (daemon.root / "tree").mkdir()
    for i in range(20):
        (daemon.root / "tree" / f"f{i}").write_bytes(os.urandom(100_000))
    daemon.files.faults = TransferFaults(cut_after=500_000)
    with pytest.raises(zezoruzi.RetryableError):
        session.download_dir("/tree", tmp_path, ["**"])
    assert list(tmp_path.iterdir()) == []
    daemon.files.faults = TransferFaults(cut_after=PIECE)
    with pytest.raises(zezoruzi.RetryableError):
        session.download_file("/tree/f1")
    assert len(session.download_dir("/tree", tmp_path, ["**"])) == 20


@pytest.mark.parametrize("faults", [dict(undeclared=True), dict(piece=4099, every=0.001)], ids=["undeclared", "small-pieces"])
def test_download_dir_extracts_an_archive_that_arrives_in_pieces(session, daemon, tmp_path, faults):
    (daemon.root / "tree" / ("n" * 150)).mkdir(parents=True)
    files = {f"f{i}": os.urandom(50_000 + i) for i in range(12)}
    files["n" * 150 + "/long"] = b"long-named"
    for name, data in files.items():
        (daemon.root / "tree" / name).write_bytes(data)
    daemon.files.faults = TransferFaults(**faults)
    got = session.download_dir("/tree", tmp_path, ["**"])
    assert daemon.files.faults is None
    assert sorted(f.path for f in got) == sorted(files)
    assert {name: (tmp_path / name).read_bytes() for name in files} == files
