"""Shared inputs of the build-input tests: daemon stand-ins and small project trees."""
import struct


def elf(machine=183, little=True):
    """A 64-byte ELF header for the given machine (183 is AArch64)."""
    order = "<" if little else ">"
    ident = b"\x7fELF" + bytes([2, 1 if little else 2, 1]) + bytes(9)
    return ident + struct.pack(order + "HHI", 2, machine, 1) + bytes(64 - 16 - 8)


AARCH64 = elf()
ROLE = "arn:aws:iam::123456789012:role/builder"
URI = "s3://bucket/key/artifact.zip"
AL2023 = "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal"


def write_tree(root, files):
    """Writes {relative name: bytes or (bytes, mode)} under root."""
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        mode = 0o644
        if isinstance(content, tuple):
            content, mode = content
        path.write_bytes(content)
        path.chmod(mode)
    return root
