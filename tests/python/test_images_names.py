"""Content-addressed names: the digest and the key recomputed with hashlib from the field encoding."""
import hashlib
import struct

import pytest

from images_support import AARCH64, write_tree


def field(data):
    return struct.pack(">Q", len(data)) + data


def optional(value):
    return field(b"\x00") if value is None else field(b"\x01") + field(value.encode())


def reference_digest(binary, dockerfile, project=None, entries=()):
    h = hashlib.sha256(field(binary) + field(dockerfile.encode()))
    if project:
        for name, data in project:
            h.update(field(name.encode()) + field(data))
    if entries:
        h.update(field(b"zezoruzi-build-context/1") + struct.pack(">Q", len(entries)))
        for name, mode, data in entries:
            h.update(field(name.encode()) + struct.pack(">I", mode) + field(data))
    return h.hexdigest()


def reference_key(digest, base="al2023-1", mib=2048, version=None, repair=False, inherit=False, run=30, build=30,
                  group=None, stream=None):
    parts = [field(b"zezoruzi-ensure-image/2"), field(digest.encode()), field(base.encode()),
             field(struct.pack(">I", mib)), field(b"baseImageVersion"), optional(version),
             field(b"repairGuestIdentity"), field(bytes([repair])), field(b"inheritWorkdir"), field(bytes([inherit])),
             field(b"zizorirHooks"), field(struct.pack(">I", run)), field(b"zizorirImageHooks"),
             field(struct.pack(">I", build)), field(b"logGroup"), optional(group), field(b"logStream"), optional(stream)]
    return hashlib.sha256(b"".join(parts)).hexdigest()


def test_digest_matches_the_field_encoding(kit, tmp_path):
    ctx = write_tree(tmp_path / "ctx", {"z": b"last", "a/b": (b"run", 0o700), "a-b": b""})
    proj = write_tree(tmp_path / "proj", {"Cargo.toml": b"[package]", "Cargo.lock": b"lock"})
    got = kit.context_digest(AARCH64, "FROM x\n", project_dir=proj, context_dir=ctx)
    assert got == reference_digest(AARCH64, "FROM x\n", [("Cargo.toml", b"[package]"), ("Cargo.lock", b"lock")],
                                   [("a-b", 0o644, b""), ("a/b", 0o755, b"run"), ("z", 0o644, b"last")])
    empty = tmp_path / "empty"
    empty.mkdir()
    assert kit.context_digest(AARCH64, "FROM x\n", context_dir=empty) == kit.context_digest(AARCH64, "FROM x\n")
    assert kit.context_digest(AARCH64, "FROM x\n") == reference_digest(AARCH64, "FROM x\n")


def test_key_matches_the_field_encoding(kit):
    digest = "ab" * 32
    assert kit.ensure_key(digest, "al2023-1") == reference_key(digest)
    assert kit.ensure_key(digest, "b", base_image_version="v1", repair_guest_identity=True, inherit_workdir=True,
                          run_hook_timeout=5, build_hook_timeout=600, log_group="/g", log_stream="s") == \
        reference_key(digest, "b", 2048, "v1", True, True, 5, 600, "/g", "s")


BASE = dict(digest="cd" * 32, base_name="al2023-1")


@pytest.mark.parametrize("change,same", [
    ({"tags": {"team": "a"}}, True),
    ({"token_scope": "other"}, True),
    ({"build_role_arn": "arn:aws:iam::123456789012:role/other"}, True),
    ({"log_stream": "builds"}, False),
    ({"log_group": "/g"}, False),
    ({"run_hook_timeout": 31}, False),
    ({"build_hook_timeout": 31}, False),
    ({"base_image_version": ""}, False),  # set, even to nothing, differs from absent through the marker
    ({"repair_guest_identity": True}, False),
    ({"inherit_workdir": True}, False),
    ({"base_name": "other"}, False),
])
def test_what_changes_the_key(kit, change, same):
    args = dict(BASE)
    args.update(change)
    digest, base = args.pop("digest"), args.pop("base_name")
    assert (kit.ensure_key(digest, base, **args) == kit.ensure_key(**BASE)) is same


def test_one_byte_or_one_mode_changes_the_digest(kit, tmp_path):
    ctx = write_tree(tmp_path, {"f": b"abc"})
    before = kit.context_digest(AARCH64, "FROM x\n", context_dir=ctx)
    (ctx / "f").write_bytes(b"abd")
    after_byte = kit.context_digest(AARCH64, "FROM x\n", context_dir=ctx)
    (ctx / "f").chmod(0o755)
    after_mode = kit.context_digest(AARCH64, "FROM x\n", context_dir=ctx)
    assert len({before, after_byte, after_mode}) == 3


KEY = "0123456789abcdef" * 4
PREFIX_REFUSAL = ("the image name prefix {} has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), "
                  "so the name would be a bare hash. Pass a prefix that says what the image is for, such as the task's "
                  "name.")


@pytest.mark.parametrize("prefix,name", [
    ("my task.beta", "my-task-beta-0123456789ab"),
    ("a..b", "a--b-0123456789ab"),
    ("x" * 60, "x" * 51 + "-0123456789ab"),
    ("x" * 50 + ".y", "x" * 50 + "-0123456789ab"),
    ("--caf\u00e9--", "caf-0123456789ab"),
    ("_", "_-0123456789ab"),
    ("---", None),
    ("...", None),
    ("", None),
])
def test_image_name_from_prefix(kit, prefix, name):
    if name is not None:
        assert kit.image_name(prefix, KEY) == name
        return
    with pytest.raises(kit.InvalidArgError) as caught:
        kit.image_name(prefix, KEY)
    assert str(caught.value) == PREFIX_REFUSAL.format('"' + prefix + '"')
