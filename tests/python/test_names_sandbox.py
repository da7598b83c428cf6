"""Naming the VM a Sandbox addresses (NameRecord.for_sandbox, NameRegistry.register) against the
control-plane stand-in, and the record's tunnel identity read back."""

import time

import pytest

import zezoruzi as z
from fakes.control_plane import ACCOUNT

REGION = z.Region.us_east_1()
IMAGE = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base"


@pytest.fixture
def registry(tmp_path):
    return z.NameRegistry(tmp_path)


def test_naming_a_sandbox_without_a_vm_is_refused(control_plane, registry):
    sandbox = z.Sandbox(REGION)
    for call in (lambda: z.NameRecord.for_sandbox("web", sandbox), lambda: registry.register("web", sandbox)):
        with pytest.raises(z.PreconditionError, match="^there is no VM to name yet: launch or adopt one first$"):
            call()
    assert registry.list() == [] and control_plane.calls() == []


def test_register_files_the_launched_vm_with_its_identity(control_plane, registry):
    sandbox = z.Sandbox(REGION)
    sandbox.run(image_identifier=IMAGE, identity=True, agent_token="tok-secret")
    record = registry.register("web", sandbox)
    assert (record.name, record.zizorir_id, record.endpoint, record.agent_token, record.region) == (
        "web", sandbox.zizorir_id, sandbox.endpoint, "tok-secret", "us-east-1")
    assert abs(record.at - time.time()) < 5 and record.egress_posture is None
    assert record.tunnel_identity == sandbox.tunnel_identity
    assert record.tunnel_identity is not record.tunnel_identity
    assert registry.get("web") == record
    # The record adopts: the registry resolves it back to the same VM.
    adopted = z.Sandbox.from_name(REGION, "web", registry)
    assert (adopted.zizorir_id, adopted.tunnel_identity) == (sandbox.zizorir_id, sandbox.tunnel_identity)
    with pytest.raises(z.InvalidArgError):
        registry.register("not a name", sandbox)
    with pytest.raises(TypeError):
        registry.register("web", "not a sandbox")

    sandbox.terminate()
    with pytest.raises(z.PreconditionError,
                       match=f"^zizorir {sandbox.zizorir_id} has no session to take its agent token from$"):
        z.NameRecord.for_sandbox("web", sandbox)


def test_for_sandbox_without_identity_and_register_replaces(control_plane, registry):
    sandbox = z.Sandbox(REGION)
    sandbox.run(image_identifier=IMAGE)
    registry.put(z.NameRecord("web", "mvm-other", "https://ep.example", "tok", REGION))
    record = z.NameRecord.for_sandbox("web", sandbox)
    assert record.tunnel_identity is None and registry.get("web").zizorir_id == "mvm-other"
    assert registry.register("web", sandbox).zizorir_id == sandbox.zizorir_id == registry.get("web").zizorir_id
    sandbox.terminate()

