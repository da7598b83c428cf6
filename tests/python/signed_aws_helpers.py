"""Helpers of the signed-transport tests: the probes' answers and a closed loopback port."""

from __future__ import annotations

import socket
from typing import Optional, Tuple


def call(kit, method: str, path: str, body: Optional[str] = None, region: str = "us-east-1",
         retrying: bool = False) -> Tuple[int, Optional[str], bytes]:
    probe = kit.control_call_retrying if retrying else kit.control_call
    status, error_type, answer = probe(region, method, path, body)
    return int(status), (error_type.decode() if error_type is not None else None), answer


def closed_port() -> int:
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
