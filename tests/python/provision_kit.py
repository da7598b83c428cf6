"""What the provisioning tests share: ELF images, the release the stand-in serves, and running a
provisioning call blocking or awaited."""

from __future__ import annotations

import asyncio
import hashlib
import os
from pathlib import Path
from typing import Optional

import zezoruzi

from fakes.release_server import ReleaseServer, status

TAG = "v1.1.1"
SHARED = Path(__file__).resolve().parents[2] / "tests" / "unit" / "platform" / "sigstore" / "data"
FS_HINT = "the failure is on this machine's filesystem; the platform was not involved"


def elf(machine: int = 183, size: int = 4096, big_endian: bool = False, fill: bytes = b"\x5a") -> bytes:
    head = bytearray(20)
    head[0:4] = b"\x7fELF"
    head[5] = 2 if big_endian else 1
    head[18:20] = machine.to_bytes(2, "big" if big_endian else "little")
    return bytes(head) + fill * (size - 20)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def serve_checksummed(server: ReleaseServer, binary: bytes, tag: str = TAG) -> None:
    """The asset and its SHA256SUMS line, with GitHub failing both ways of asking for a bundle: the
    fetch falls back to the checksum list and installs "checksum"."""
    server.publish(tag, {"ridivo": binary, "SHA256SUMS": f"{sha256(binary)}  ridivo\n".encode()})
    server.asset_script(tag, "ridivo.sigstore.json", status(500))
    server.api_script(status(500))


def entry_dir(state: Path, version: str = "1.1.1") -> Path:
    return state / "ridivo" / f"v{version}"


def record_text(binary: bytes, verification: str = "checksum", version: str = "1.1.1") -> str:
    return f'{{"sha256":"{sha256(binary)}","verification":"{verification}","version":"{version}"}}'


def install_entry(state: Path, binary: bytes, record: Optional[str], version: str = "1.1.1") -> Path:
    d = entry_dir(state, version)
    d.mkdir(parents=True, mode=0o700, exist_ok=True)
    os.chmod(state / "ridivo", 0o700)
    os.chmod(d, 0o700)
    (d / "ridivo").write_bytes(binary)
    if record is not None:
        (d / "ridivo.verified.json").write_text(record)
    return d


def report(mode: str, **kwargs):
    """provision_ridivo_report, blocking or awaited inside a running loop."""
    if mode == "blocking":
        return zezoruzi.provision_ridivo_report(**kwargs)

    async def main():
        return await zezoruzi.provision_ridivo_report_async(**kwargs)

    return asyncio.run(main())


def data(mode: str, **kwargs) -> bytes:
    if mode == "blocking":
        return zezoruzi.provision_ridivo(**kwargs)

    async def main():
        return await zezoruzi.provision_ridivo_async(**kwargs)

    return asyncio.run(main())
