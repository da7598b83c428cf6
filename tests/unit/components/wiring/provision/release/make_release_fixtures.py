#!/usr/bin/env python3
"""Writes a daemon release attested under a generated test root, beside this script: `ridivo` (an
aarch64 ELF), `root.json`, and bundles whose certificate names the release workflow at v1.1.1:
two that verify (a Rekor v1 entry with its proofs; a Rekor v2 entry proven by a timestamp alone),
one stating another predicate type, one signing the bytes as a message, one for another tag.

It reuses the Sigstore fixture generator, pointed at this release's identity and bytes.

Run from the repository root:  .venv/bin/python tests/unit/components/wiring/provision/release/make_release_fixtures.py
"""
import importlib.util
import json
from pathlib import Path

OUT = Path(__file__).resolve().parent
ROOT = OUT.parents[5]
RELEASE = "https://github.com/zezoruzi/zezoruzi-ridivo/.github/workflows/release.yml@refs/tags/"


def elf_aarch64() -> bytes:
    head = bytearray(64)
    head[0:4] = b"\x7fELF"
    head[4] = 2  # 64-bit
    head[5] = 1  # little-endian
    head[18:20] = (183).to_bytes(2, "little")
    return bytes(head) + b"ridivo release fixture\n" * 64


def main() -> None:
    spec = importlib.util.spec_from_file_location(
        "make_fixtures", ROOT / "tests/unit/platform/sigstore/generated/make_fixtures.py")
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    gen.ARTIFACT = elf_aarch64()
    gen.IDENTITY = RELEASE + "v1.1.1"
    w = gen.World()
    files = {"root.json": gen.root_document(w.fulcio, w.ctlog, w.rekor, w.rekor_v2, w.tsa, None),
             "attested-v0.3.json": w.bundle(),
             "attested-rekor-v2-tsa-only.json": w.bundle(log="v2", kind="dsse 0.0.2", stamps=[w.tsa]),
             "message-signature.json": w.bundle(content="message", kind="hashedrekord 0.0.1")}
    other_tag = w.fulcio.leaf(w.leaf_key, [w.ctlog], sans=[gen.x509.UniformResourceIdentifier(RELEASE + "v1.1.0")])
    files["other-tag.json"] = w.bundle(leaf=other_tag)
    plain = gen.statement
    gen.statement = lambda subjects: gen.canonical(dict(json.loads(plain(subjects)),
                                                        predicateType="https://slsa.dev/provenance/v0.2"))
    files["other-predicate.json"] = w.bundle()
    for name, text in files.items():
        (OUT / name).write_text(text)
    (OUT / "ridivo").write_bytes(gen.ARTIFACT)


if __name__ == "__main__":
    main()
