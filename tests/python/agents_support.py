"""Shared by the agent tests: an agent-mode fleet, a launched agent VM, and reading its guest."""

from __future__ import annotations

from pathlib import Path

import zezoruzi as z
from fakes.control_plane import ACCOUNT

REGION = z.Region.us_east_1()
IMAGE = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/agents"
CLAUDE = z.AgentSpec.claude_code()
CODEX = z.AgentSpec.codex()


def agent_vm(control_plane, agents=None) -> z.AgentVm:
    """A new agent VM whose launches start agent-mode daemons."""
    control_plane.vms.agent_mode = True
    return z.AgentVm(REGION, agents)


def launched(control_plane, agents=None, **kwargs):
    vm = agent_vm(control_plane, agents)
    session = vm.launch(image_identifier=IMAGE, **kwargs)
    return vm, session, control_plane.vms.only()


def guest_file(fake_vm, path: str) -> bytes:
    return (fake_vm.daemon.root / path.lstrip("/")).read_bytes()


def guest_mode(fake_vm, path: str) -> int:
    return (fake_vm.daemon.root / path.lstrip("/")).stat().st_mode & 0o777


def explicit_token(region=REGION, secret="wJalr/secret", ttl=3600.0) -> z.BearerToken:
    import time

    return z.mint_bedrock_token_with_credentials(region, access_key_id="AKIDEXAMPLE", secret_access_key=secret,
                                                 credentials_expires_at=time.time() + 7200, ttl_seconds=ttl)


def root_of(fake_vm) -> Path:
    return fake_vm.daemon.root
