"""The Sandbox's image methods against the control-plane stand-in and S3 in moto: ensure, build and
the managed versions through the real Sandbox, and the artifact and preflight it makes locally."""

import asyncio
import re

import pytest

import zezoruzi as z
from images_flow_support import BUCKET, DOCKERFILE, ensured_name, wire_images, zip_of
from images_support import AARCH64, AL2023, ROLE, URI, elf, write_tree

REGION = z.Region.us_east_1()
ACCOUNT = "123456789012"
BASE = "arn:aws:lambda:us-east-1:aws:zizorir-image:al2023-1"


@pytest.fixture
def images(control_plane, moto):
    return control_plane, wire_images(control_plane, moto)


def arn_of(name):
    return f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image:{name}"


def ensure_args(**kw):
    args = dict(name_prefix="web", binary=AARCH64, dockerfile=DOCKERFILE, s3_bucket=BUCKET, build_role_arn=ROLE)
    args.update(kw)
    return args


def build_args(**kw):
    args = dict(name="img", binary=AARCH64, code_artifact_uri=URI, build_role_arn=ROLE)
    args.update(kw)
    return args


def test_ensure_from_absent_uploads_builds_and_records_the_image(kit, images):
    fake, s3 = images
    sandbox = z.Sandbox(REGION)
    ensured = sandbox.ensure_image(**ensure_args(s3_key_prefix="builds"))
    name = ensured_name(kit)
    assert (ensured.reused, ensured.uploaded, ensured.warnings) == (False, True, [])
    assert ensured.artifact_uri == f"s3://{BUCKET}/builds/{name}/artifact.zip"
    assert (ensured.image.identifier, ensured.image.state) == (arn_of(name), "CREATED")
    assert s3.get_object(Bucket=BUCKET, Key=f"builds/{name}/artifact.zip")["Body"].read()[:2] == b"PK"
    # The sandbox records what it ensured, and a launch needs no identifier after it.
    assert (sandbox.image_exists, sandbox.image.identifier, sandbox.image.name) == (True, arn_of(name), name)
    assert sandbox.lifecycle == "PENDING"
    again = asyncio.run(sandbox.ensure_image_async(**ensure_args(s3_key_prefix="builds")))
    assert (again.reused, again.uploaded, again.image.identifier) == (True, False, arn_of(name))
    assert [c.operation for c in fake.calls("CreateZizorirImage")] == ["CreateZizorirImage"]


def test_build_image_returns_and_records_the_image(kit, images):
    fake, s3 = images
    s3.put_object(Bucket=BUCKET, Key="a/artifact.zip", Body=zip_of({"Dockerfile": DOCKERFILE, "ridivo": AARCH64}))
    sandbox = z.Sandbox(REGION)
    image = sandbox.build_image(name="web-a", binary=AARCH64, code_artifact_uri=f"s3://{BUCKET}/a/artifact.zip",
                                build_role_arn=ROLE, dockerfile=DOCKERFILE, log_group="/builds", log_stream="run",
                                size=z.SizeClass.default_class(), tags={"team": "infra"})
    assert (image.identifier, image.name, image.state, image.build_log_group) == (
        arn_of("web-a"), "web-a", "CREATED", "/builds")
    assert re.fullmatch(r"run/[0-9a-f]{16}", image.log_stream)
    assert (sandbox.image.identifier, sandbox.image.log_stream) == (image.identifier, image.log_stream)
    second = asyncio.run(sandbox.build_image_async(
        name="web-b", binary=AARCH64, code_artifact_uri=f"s3://{BUCKET}/a/artifact.zip", build_role_arn=ROLE,
        dockerfile=DOCKERFILE))
    assert (second.name, second.log_stream, sandbox.image.name) == ("web-b", None, "web-b")


def test_build_image_refuses_a_project_dir_without_a_pair_before_any_call(control_plane, tmp_path):
    sandbox = z.Sandbox(REGION)
    with pytest.raises(z.PreconditionError):
        sandbox.build_image(**build_args(project_dir=tmp_path))
    assert control_plane.calls() == [] and sandbox.image is None


def test_managed_base_versions_through_the_sandbox(images):
    fake, _ = images
    fake.images.managed[BASE] = [{"imageVersion": "0", "createdAt": 100.0}, {"imageVersion": "1", "createdAt": 200.0}]
    sandbox = z.Sandbox(REGION)
    versions = sandbox.managed_base_versions(BASE)
    assert [(v.image_version, v.created_at, v.updated_at) for v in versions] == [("0", 100, None), ("1", 200, None)]
    assert isinstance(versions[0], z.ManagedBaseVersion)
    again = asyncio.run(sandbox.managed_base_versions_async(base_image_arn=BASE))
    assert [v.image_version for v in again] == ["0", "1"]
    with pytest.raises(z.PreconditionError, match="needs the managed base's full ARN"):
        sandbox.managed_base_versions("al2023-1")


@pytest.mark.parametrize("call, argument", [
    (lambda s: s.ensure_image(**ensure_args(binary="text")), "binary"),
    (lambda s: s.build_image(**build_args(run_hook_timeout=z.BuildHookTimeout(30))), "run_hook_timeout"),
    (lambda s: s.preflight(**build_args(base_image="al2023-1")), "base_image"),
    (lambda s: s.build_artifact(**build_args(inherit_workdir=1)), "inherit_workdir"),
    (lambda s: s.managed_base_versions(7), "base_image_arn"),
])
def test_a_wrong_keyword_type_is_a_type_error_before_any_call(control_plane, call, argument):
    with pytest.raises(TypeError) as info:
        call(z.Sandbox(REGION))
    assert argument in str(info.value) + "".join(getattr(info.value, "__notes__", []))
    assert control_plane.calls() == []


def test_the_twins_convert_when_awaited(control_plane):
    sandbox = z.Sandbox(REGION)
    pending = sandbox.ensure_image_async(**ensure_args(dockerfile=b"FROM x"))
    assert pending.__qualname__ == "Sandbox.ensure_image_async"
    with pytest.raises(TypeError) as info:
        asyncio.run(pending)
    assert "dockerfile" in str(info.value) + "".join(getattr(info.value, "__notes__", []))
    with pytest.raises(z.InvalidArgError):
        asyncio.run(sandbox.ensure_image_async(**ensure_args(wait_timeout=-1.0)))
    with pytest.raises(TypeError):
        sandbox.build_image_async(name="x", colour="red")
    assert control_plane.calls() == []


def test_build_artifact_is_the_probes_artifact_for_the_clients_port(kit, control_plane, tmp_path):
    write_tree(tmp_path, {"pyproject.toml": b"[project]\n", "uv.lock": b"version = 1\n"})
    sandbox = z.Sandbox(REGION)
    for kw in ({}, {"project_dir": tmp_path, "inherit_workdir": False}, {"dockerfile": DOCKERFILE}):
        assert sandbox.build_artifact(**build_args(**kw)) == kit.build_artifact(**build_args(**kw))
    base = z.BaseImage("al2023-1", "example.com/base:1")
    assert sandbox.build_artifact(**build_args(base_image=base)) == kit.build_artifact(
        **build_args(base_image=["al2023-1", "example.com/base:1"]))
    with pytest.raises(z.PreconditionError):
        sandbox.build_artifact(**build_args(binary=elf(machine=62)))
    assert control_plane.calls() == []


def test_preflight_raises_what_the_build_would_and_changes_nothing(kit, control_plane, tmp_path):
    sandbox = z.Sandbox(REGION)
    assert sandbox.preflight(**build_args(dockerfile=DOCKERFILE)) is None
    assert sandbox.preflight(**build_args(binary=b"")) is None
    for kw in ({"name": "a.b"}, {"binary": elf(machine=62)}, {"log_stream": "x"}):
        with pytest.raises(z.KestrunError) as ours:
            sandbox.preflight(**build_args(**kw))
        with pytest.raises(kit.KestrunError) as probes:
            kit.preflight(**build_args(**kw))
        assert (type(ours.value).__name__, str(ours.value)) == (type(probes.value).__name__, str(probes.value))
    write_tree(tmp_path, {"pyproject.toml": b"", "uv.lock": b"", "package.json": b"", "package-lock.json": b""})
    with pytest.raises(z.PreconditionError):
        sandbox.preflight(**build_args(name="a.b", project_dir=tmp_path))
    assert (sandbox.image, sandbox.image_exists) == (None, False)
    assert control_plane.calls() == []
