"""The build artifact as Sandbox.build_artifact and the ensure flow make it, read back with zipfile."""
import hashlib
import io
import os
import subprocess
import sys
import zipfile

import pytest

from images_support import AARCH64, AL2023, ROLE, URI, elf, write_tree

STANZA = ("COPY ridivo /ridivo\nRUN chmod 0755 /ridivo\nENV RIDIVO_PORT=9000\nENV RIDIVO_LOG=info\nEXPOSE 9000\n"
          "ENTRYPOINT []\nCMD [\"/ridivo\"]\n")
UV_LAYER = ("RUN mkdir -p /project\nWORKDIR /project\nCOPY pyproject.toml uv.lock ./\n"
            "RUN dnf -y --setopt=install_weak_deps=0 install python3.12 python3.12-pip && dnf clean all && "
            "pip3.12 install --no-cache-dir uv && uv sync --locked\n")
WRONG_ARCH = ("the daemon binary is ELF machine 0x3e, not aarch64 (0xb7). VuzevORo are ARM64-only, and a "
              "wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.\n"
              "  - build one: cargo build --release -p ridivo --target aarch64-unknown-linux-musl")


def artifact(kit, **kw):
    args = dict(name="img", binary=AARCH64, code_artifact_uri=URI, build_role_arn=ROLE)
    args.update(kw)
    return zipfile.ZipFile(io.BytesIO(kit.build_artifact(**args)))


def assert_entry_form(info, mode):
    assert info.compress_type == zipfile.ZIP_DEFLATED
    assert info.date_time == (1980, 1, 1, 0, 0, 0)
    assert info.create_system == 3
    assert info.external_attr >> 16 == 0o100000 | mode
    assert info.extra == b""
    assert info.flag_bits & 0x08 == 0  # sizes in the local header, no data descriptor
    assert bool(info.flag_bits & 0x800) == (not info.filename.isascii())


def test_two_entries_without_project_or_context(kit):
    z = artifact(kit)
    assert z.namelist() == ["Dockerfile", "ridivo"]
    assert_entry_form(z.getinfo("Dockerfile"), 0o644)
    assert_entry_form(z.getinfo("ridivo"), 0o755)
    assert z.read("Dockerfile").decode() == f"FROM {AL2023}\n{STANZA}"
    assert z.read("ridivo") == AARCH64
    assert z.testzip() is None


def test_project_files_and_the_generated_ecosystem_layer(kit, tmp_path):
    write_tree(tmp_path, {"pyproject.toml": b"[project]\n", "uv.lock": b"version = 1\n"})
    z = artifact(kit, project_dir=tmp_path, base_image=["al2023-1", "example.com/base:1"])
    assert z.namelist() == ["Dockerfile", "ridivo", "pyproject.toml", "uv.lock"]
    assert z.read("Dockerfile").decode() == "FROM example.com/base:1\nCOPY ridivo /ridivo\nRUN chmod 0755 /ridivo\n" + \
        UV_LAYER + STANZA.split("RUN chmod 0755 /ridivo\n")[1]
    assert z.read("uv.lock") == b"version = 1\n"
    for name in ("pyproject.toml", "uv.lock"):
        assert_entry_form(z.getinfo(name), 0o644)


def test_a_callers_dockerfile_is_carried_byte_for_byte(kit):
    text = "FROM scratch\r\nCMD [\"/x\"]"
    assert artifact(kit, dockerfile=text).read("Dockerfile") == text.encode()


@pytest.mark.parametrize("binary,message", [
    (elf(62), WRONG_ARCH),
    (b"#!/bin/sh\n", WRONG_ARCH.replace("ELF machine 0x3e, not aarch64 (0xb7)", "not an ELF binary at all")),
    (b"", WRONG_ARCH.replace("ELF machine 0x3e, not aarch64 (0xb7)", "not an ELF binary at all")),
    (elf(183 << 8 | 0, little=False)[:18] + b"\x00\xb7" + bytes(44), None),
])
def test_the_daemon_binary_check(kit, binary, message):
    if message is None:
        artifact(kit, binary=binary)
        return
    with pytest.raises(kit.PreconditionError) as caught:
        artifact(kit, binary=binary)
    assert str(caught.value) == message


def test_two_project_pairs_are_refused_before_anything(kit, tmp_path):
    write_tree(tmp_path, {"pyproject.toml": b"", "uv.lock": b"", "Cargo.toml": b"", "Cargo.lock": b""})
    with pytest.raises(kit.PreconditionError) as caught:
        artifact(kit, project_dir=tmp_path, binary=elf(62))
    assert str(caught.value) == (
        f"{tmp_path} has dependency files for more than one ecosystem (uv.lock, Cargo.lock), and one image bakes "
        "one environment layer. Name the directory that owns the layer you want baked.")


def test_context_entries_follow_the_project_files(kit, tmp_path):
    ctx = write_tree(tmp_path / "ctx", {"uv.lock": b"ctx lock", "bin/run": (b"#!/bin/sh\n", 0o700),
                                        "caf\u00e9.txt".encode().decode(): b"x", "a-b": b"", "a/b": b"y"})
    proj = write_tree(tmp_path / "proj", {"pyproject.toml": b"p", "uv.lock": b"l"})
    digest, data, warnings = kit.pack_context(AARCH64, "FROM x\n", context_dir=ctx)
    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.namelist() == ["Dockerfile", "ridivo", "a-b", "a/b", "bin/run", "caf\u00e9.txt", "uv.lock"]
    assert_entry_form(z.getinfo("bin/run"), 0o755)
    assert_entry_form(z.getinfo("caf\u00e9.txt"), 0o644)
    assert_entry_form(z.getinfo("a-b"), 0o644)
    assert warnings == [] and len(digest) == 64
    with pytest.raises(kit.InvalidArgError) as caught:
        kit.pack_context(AARCH64, "FROM x\n", context_dir=ctx, project_dir=proj)
    assert str(caught.value) == ('the build context has "uv.lock" at its root, which the project files already '
                                 "carry;              drop one of the two.")


PINNED_INPUTS = {"b/x.txt": b"hello\n" * 100, "a.sh": (b"#!/bin/sh\necho hi\n", 0o751),
                 "\u00e9t\u00e9/notes.md": bytes(range(256)) * 40, "empty": b""}
PINNED_SHA256 = "84a9b72e83bde828caa8da1d5156ab8b56f13431ef190bcdc0176cb1a87dd69a"

CHILD = """
import hashlib, sys
import _zz_testkit as kit
digest, data, _ = kit.pack_context(bytes.fromhex(sys.argv[2]), "FROM x\\n", context_dir=sys.argv[1],
                                   threads=int(sys.argv[3]))
print(hashlib.sha256(data).hexdigest(), digest)
"""


@pytest.mark.parametrize("env,threads,umask", [({"LANG": "C", "TZ": "UTC"}, 1, 0o022),
                                               ({"LANG": "C.UTF-8", "TZ": "IST-5:30"}, 8, 0o077)])
def test_equal_inputs_give_the_pinned_artifact_whatever_the_process(tmp_path, env, threads, umask):
    old = os.umask(umask)
    try:
        ctx = write_tree(tmp_path / "ctx", PINNED_INPUTS)
    finally:
        os.umask(old)
    os.utime(ctx / "empty", (0, 86400 * 365 * 30))
    child_env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LANG", "TZ")}
    child_env.update(env)
    out = subprocess.run([sys.executable, "-c", CHILD, str(ctx), AARCH64.hex(), str(threads)], env=child_env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stderr == ""
    artifact_sha, _ = out.stdout.split()
    assert artifact_sha == PINNED_SHA256


def stream_of(seed, size):
    """Incompressible bytes that depend on nothing but the seed."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        counter += 1
    return bytes(out[:size])


def large_tree():
    """Many small entries, a few that span many read chunks, half of the bytes incompressible."""
    files = {}
    for k in range(300):
        text = (f"line {k} of a small text file\n" * (k % 17 + 1)).encode()
        files[f"d{k % 7}/s{k:03}.txt"] = (text, 0o755) if k % 5 == 0 else text
        files[f"d{k % 7}/r{k:03}.bin"] = stream_of(k, k * 37 % 4000)
    files["big/random.bin"] = stream_of("big", 5 * 1024 * 1024 + 123)
    files["big/text.txt"] = b"".join(f"{k:08} a line of text that repeats\n".encode() for k in range(150_000))
    files["big/mixed.bin"] = stream_of("mixed", 1 << 20) + bytes(1 << 20) + stream_of("tail", 777)
    files["z-last"] = b""
    return files


LARGE_PINNED = ("a5b76ba38be5e047b4c68f767b926422b4326b0b0a57b3482ec370dc3ff836f7",
                "bc33c276f5a33319c6b4eccb95cd61d5b95f4379aff4c536e7752a8f5415430f")


@pytest.mark.parametrize("threads", [1, 6])
def test_a_large_tree_gives_the_pinned_artifact_and_digest(tmp_path, threads):
    ctx = write_tree(tmp_path / "ctx", large_tree())
    out = subprocess.run([sys.executable, "-c", CHILD, str(ctx), AARCH64.hex(), str(threads)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0 and out.stderr == ""
    assert tuple(out.stdout.split()) == LARGE_PINNED
