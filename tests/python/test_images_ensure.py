"""The ensure and build flows end to end: the control-plane stand-in's image side, S3 and STS in
moto, driven through the probes that the sandbox's image methods will call."""

import asyncio
import io
import json
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest
from fakes.control_plane import refuse, throttle, delay

import zezoruzi as z
from images_flow_support import BUCKET, DOCKERFILE, ensured_name, wire_images, zip_of
from images_support import AARCH64, ROLE, write_tree

ACCOUNT = "123456789012"


@pytest.fixture
def images(control_plane, moto):
    """The stand-ins wired for image flows; returns (control plane, S3 client)."""
    return control_plane, wire_images(control_plane, moto)


@pytest.fixture
def sandbox(kit, images):
    return kit.probe_sandbox("us-east-1")


def ensure(kit, sandbox, **kw):
    args = dict(name_prefix="web", binary=AARCH64, dockerfile=DOCKERFILE, s3_bucket=BUCKET, build_role_arn=ROLE)
    args.update(kw)
    return kit.ensure_image(sandbox, **args)


def arn_of(name):
    return f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image:{name}"


def operations(fake):
    return [c.operation for c in fake.calls()]


# ---------------------------------------------------------------------------------------------
# ensure_image by starting state


def test_absent_uploads_creates_and_waits(kit, images, sandbox, tmp_path):
    fake, s3 = images
    context = write_tree(tmp_path / "ctx", {"app.py": b"print(1)\n", "data/x.bin": (b"\x00\x01", 0o755)})
    ensured = ensure(kit, sandbox, context_dir=str(context), s3_key_prefix="/builds//web/")
    fields = kit.ensured_fields(ensured)
    name = fields[1]
    assert re.fullmatch(r"web-[0-9a-f]{12}", name)
    assert (ensured.reused, ensured.uploaded) == (False, True)
    assert ensured.artifact_uri == f"s3://{BUCKET}/builds/web/{name}/artifact.zip"
    assert fields[0] == arn_of(name) and fields[3] == "CREATED" and fields[2] == "1"
    assert ensured.warnings == []
    assert repr(ensured) == f'EnsuredImage(name="{name}", reused=False, uploaded=True)'
    stored = s3.get_object(Bucket=BUCKET, Key=f"builds/web/{name}/artifact.zip")["Body"].read()
    archive = zipfile.ZipFile(io.BytesIO(stored))
    assert archive.namelist()[:2] == ["Dockerfile", "ridivo"]
    assert archive.read("ridivo") == AARCH64 and archive.read("Dockerfile").decode() == DOCKERFILE
    assert archive.read("app.py") == b"print(1)\n" and archive.read("data/x.bin") == b"\x00\x01"
    assert operations(fake) == ["GetZizorirImage", "CreateZizorirImage", "GetZizorirImage"]
    # Described by the ARN of the caller's account, sent as one path segment.
    assert fake.calls("GetZizorirImage")[0].raw_path.endswith("/zizorir-images/" + arn_of(name).replace(":", "%3A"))
    body = json.loads(fake.calls("CreateZizorirImage")[0].body)
    assert body["clientToken"].startswith(f"create-{name}-")
    assert kit.sandbox_image(sandbox)[:3] == ["True", arn_of(name), name]


def test_the_ensured_image_is_a_new_image_on_each_read(kit, images, sandbox):
    ensured = ensure(kit, sandbox)
    first, second = ensured.image, ensured.image
    assert first is not second and type(first).__name__ == "Image"
    fields = [[i.identifier, i.name, i.version, i.state, i.log_stream] for i in (first, second)]
    assert fields[0] == fields[1] == [*kit.ensured_fields(ensured)[:4], None]
    assert first.build_log_group == "/aws/lambda-zizorirs/" + first.name


def test_no_context_names_the_image_as_the_inputs_say(kit, images, sandbox):
    ensured = ensure(kit, sandbox)
    assert kit.ensured_fields(ensured)[1] == ensured_name(kit)


STARTS = {
    # starting state: (put keywords, force, reused, uploaded, operations)
    "usable": (dict(image_state="CREATED"), False, True, False, ["GetZizorirImage"]),
    "in progress": (dict(image_state="CREATING", plan=["BUILDING", "SUCCEEDED"]), False, True, False,
                    ["GetZizorirImage", "GetZizorirImage"]),
    "failed": (dict(image_state="FAILED", build_reason="disk full"), False, False, True,
               ["GetZizorirImage", "GetZizorirImage", "ListZizorirImageVersions", "DeleteZizorirImage",
                "GetZizorirImage", "CreateZizorirImage", "GetZizorirImage"]),
    "deleting": (dict(image_state="DELETING", deleting_describes=1), False, False, True,
                 ["GetZizorirImage", "GetZizorirImage", "CreateZizorirImage", "GetZizorirImage"]),
    "forced": (dict(image_state="CREATED"), True, False, True,
               ["GetZizorirImage", "GetZizorirImage", "ListZizorirImageVersions", "DeleteZizorirImage",
                "GetZizorirImage", "CreateZizorirImage", "GetZizorirImage"]),
}


@pytest.mark.parametrize("start", list(STARTS))
def test_ensure_by_starting_state(kit, images, sandbox, start):
    fake, s3 = images
    put, force, reused, uploaded, ops = STARTS[start]
    name = ensured_name(kit)
    fake.images.put(name, **put)
    ensured = ensure(kit, sandbox, force=force)
    assert (ensured.reused, ensured.uploaded) == (reused, uploaded)
    assert operations(fake) == ops
    assert kit.ensured_fields(ensured)[:4] == [arn_of(name), name, "1", "CREATED"]
    listed = s3.list_objects_v2(Bucket=BUCKET).get("Contents", [])
    assert [o["Key"] for o in listed] == ([f"{name}/artifact.zip"] if uploaded else [])
    deleted = [e for e in fake.images.log if e["event"] == "delete"]
    assert all(e["instance"] == 1 for e in deleted)  # only the image that was there before


def test_delete_failed_fails_with_the_deletions_refusal(kit, images, sandbox):
    fake, _ = images
    name = ensured_name(kit)
    fake.images.put(name, "DELETE_FAILED")
    with pytest.raises(kit.PlatformError) as info:
        ensure(kit, sandbox)
    assert str(info.value) == (f"image {arn_of(name)} reports DELETE_FAILED, so its name cannot be freed for a "
                               "rebuild. Delete it by hand (`aws lambda-zizorirs delete-zizorir-image`), or pass a "
                               "different name prefix.")
    assert kit.sandbox_image(sandbox) == ["False"]


def test_a_second_call_on_the_same_sandbox_asks_sts_nothing(kit, images, sandbox, scripted_sts, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", scripted_sts.url)
    fresh = kit.probe_sandbox("us-east-1")
    fake, _ = images
    fake.images.put(ensured_name(kit), "CREATED")
    assert ensure(kit, fresh).reused and ensure(kit, fresh).reused
    assert len(scripted_sts.form("GetCallerIdentity")) == 1


def test_a_409_while_another_build_runs_is_waited_for(kit, images, sandbox):
    fake, _ = images
    name = ensured_name(kit)
    fake.images.put(name, "CREATING", plan=["BUILDING", "SUCCEEDED"])
    # The first describe misses the other caller's image, which then refuses the create.
    fake.script("GetZizorirImage", refuse(404, "ResourceNotFoundException", "not yet"))
    ensured = ensure(kit, sandbox)
    assert (ensured.reused, ensured.uploaded) == (True, True)
    assert [(c.operation, c.status) for c in fake.calls()] == [
        ("GetZizorirImage", 404), ("CreateZizorirImage", 409), ("GetZizorirImage", 200), ("GetZizorirImage", 200)]


def test_a_409_then_gone_restarts_once_without_a_second_upload(kit, images, sandbox):
    fake, s3 = images
    fake.script("CreateZizorirImage", refuse(409, "ConflictException", "exists"))
    ensured = ensure(kit, sandbox)
    assert (ensured.reused, ensured.uploaded) == (False, True)
    assert operations(fake) == ["GetZizorirImage", "CreateZizorirImage", "GetZizorirImage", "GetZizorirImage",
                                "CreateZizorirImage", "GetZizorirImage"]
    versions = s3.list_object_versions(Bucket=BUCKET).get("Versions", [])
    assert len(versions) == 1


def test_a_missing_bucket_is_a_precondition(kit, images, sandbox):
    with pytest.raises(kit.PreconditionError, match="NoSuchBucket"):
        ensure(kit, sandbox, s3_bucket="zz-no-such-bucket")


def test_local_refusals_send_nothing(kit, images, sandbox):
    fake, _ = images
    with pytest.raises(kit.InvalidArgError, match="^the S3 bucket \"Bad_Bucket\" is not a bucket name S3 admits"):
        ensure(kit, sandbox, s3_bucket="Bad_Bucket")
    with pytest.raises(kit.InvalidArgError, match="carries a control character"):
        ensure(kit, sandbox, s3_key_prefix="a\u0085b")
    assert fake.calls() == []


# ---------------------------------------------------------------------------------------------
# Two processes ensuring equal inputs at once

CHILD = textwrap.dedent("""
    import os, sys, time
    sys.path[:0] = {paths!r}
    import _zz_testkit as kit
    from images_flow_support import BUCKET, DOCKERFILE
    from images_support import AARCH64, ROLE
    while not os.path.exists({go!r}):
        time.sleep(0.005)
    sandbox = kit.probe_sandbox("us-east-1")
    e = kit.ensure_image(sandbox, name_prefix="web", binary=AARCH64, dockerfile=DOCKERFILE, s3_bucket=BUCKET,
                         build_role_arn=ROLE)
    print(kit.ensured_fields(e)[1], e.reused, e.uploaded)
""")


@pytest.mark.parametrize("start", ["absent", "failed"])
def test_two_processes_ensuring_equal_inputs_at_once(kit, images, tmp_path, start):
    fake, _ = images
    name = ensured_name(kit)
    if start == "failed":
        fake.images.put(name, "FAILED")
    fake.latency = 0.05  # every answer a little late, so the two calls overlap
    go = tmp_path / "go"
    paths = [str(Path(__file__).parent), str(Path(__file__).parents[1])] + sys.path
    program = CHILD.format(paths=paths, go=str(go))
    children = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(2)]
    go.touch()
    results = [c.communicate(timeout=60) for c in children]
    assert [c.returncode for c in children] == [0, 0], results
    assert [err for _, err in results] == ["", ""]
    lines = sorted(out.split() for out, _ in results)
    assert [line[0] for line in lines] == [name, name]
    assert sorted(line[1] for line in lines) == ["False", "True"]  # one built, one reused
    creates = [e for e in fake.images.log if e["event"] == "create"]
    assert len(creates) == 1
    fresh = {e["instance"] for e in creates}
    assert not [e for e in fake.images.log if e["event"] == "delete" and e["instance"] in fresh]


# ---------------------------------------------------------------------------------------------
# build_image


def upload(s3, key, files):
    s3.put_object(Bucket=BUCKET, Key=key, Body=zip_of(files))
    return f"s3://{BUCKET}/{key}"


def build(kit, sandbox, name, uri, **kw):
    return kit.build_image(sandbox, name=name, binary=AARCH64, code_artifact_uri=uri, build_role_arn=ROLE,
                           dockerfile=DOCKERFILE, **kw)


GOOD = {"Dockerfile": DOCKERFILE, "ridivo": AARCH64}


def test_build_records_the_image_with_its_resolved_stream(kit, images, sandbox):
    fake, s3 = images
    uri = upload(s3, "a/artifact.zip", GOOD)
    fake.script("CreateZizorirImage", throttle())
    fields = build(kit, sandbox, "web-a", uri, log_group="/builds", log_stream="run")
    assert fields[:4] == [arn_of("web-a"), "web-a", "1", "CREATED"]
    assert fields[4] == "/builds" and re.fullmatch(r"run/[0-9a-f]{16}", fields[5])
    assert kit.sandbox_image(sandbox) == ["True", *fields]
    bodies = [json.loads(c.body) for c in fake.calls("CreateZizorirImage")]
    # The transport's retry resends the same token; the stream sent is the one recorded.
    assert [b["clientToken"] for b in bodies][0] == bodies[1]["clientToken"]
    assert bodies[0]["logging"] == {"cloudWatch": {"logGroup": "/builds", "logStream": fields[5]}}
    second = build(kit, sandbox, "web-b", uri)
    token = json.loads(fake.calls("CreateZizorirImage")[-1].body)["clientToken"]
    assert token != bodies[0]["clientToken"] and second[5] is None
    assert kit.sandbox_image(sandbox)[2] == "web-b"


def test_an_existing_name_is_the_creates_refusal_with_nothing_described(kit, images, sandbox):
    fake, s3 = images
    fake.images.put("web-a", "CREATED")
    with pytest.raises(kit.PlatformError, match="ConflictException"):
        build(kit, sandbox, "web-a", upload(s3, "a.zip", GOOD))
    assert operations(fake) == ["CreateZizorirImage"]


def test_a_local_refusal_sends_nothing_and_keeps_the_recorded_image(kit, images, sandbox):
    fake, s3 = images
    first = build(kit, sandbox, "web-a", upload(s3, "a.zip", GOOD))
    before = len(fake.calls())
    with pytest.raises(kit.InvalidArgError, match="logStream was configured with no logGroup"):
        build(kit, sandbox, "web-b", "s3://zz-artifacts/b.zip", log_stream="run")
    assert len(fake.calls()) == before
    assert kit.sandbox_image(sandbox) == ["True", *first]


@pytest.mark.parametrize("files, reason", [
    ({"Dockerfile": DOCKERFILE}, "the artifact has no ridivo"),
    ({"ridivo": AARCH64}, "the artifact has no Dockerfile"),
    ({"Dockerfile": DOCKERFILE.replace("RIDIVO_PORT=9000", "RIDIVO_PORT=9001"), "ridivo": AARCH64},
     "the Dockerfile's RIDIVO_PORT 9001 differs from hooks.port 9000"),
])
def test_a_failed_build_says_why(kit, images, sandbox, files, reason):
    fake, s3 = images
    with pytest.raises(kit.PlatformError) as info:
        build(kit, sandbox, "web-a", upload(s3, "a.zip", files))
    builds = fake.state.builds[("web-a", "1")]
    described = "; ".join(f"build {b['buildId']} FAILED (chipset generation 1) — {reason}" for b in builds)
    assert str(info.value) == (
        "the image build for web-a failed: FAILED. The service stated the cause: version 1 is FAILED because the "
        f"artifact does not build; {described}. Full build logs are in /aws/lambda-zizorirs/web-a.")
    assert kit.sandbox_image(sandbox) == ["False"]


def test_a_failed_build_without_reasons_says_so(kit, images, sandbox):
    fake, s3 = images
    fake.images.plan("web-a", ["FAILED"])
    with pytest.raises(kit.PlatformError) as info:
        build(kit, sandbox, "web-a", upload(s3, "a.zip", GOOD))
    assert str(info.value).startswith("the image build for web-a failed: FAILED. Neither the failed version nor any "
                                      "of its builds carried a stateReason")


@pytest.mark.asyncio
async def test_a_cancelled_build_async_completes_and_records_and_the_next_build_waits(kit, images, sandbox):
    fake, s3 = images
    uri = upload(s3, "a.zip", GOOD)
    fake.script("GetZizorirImage", delay(0.3))
    task = asyncio.ensure_future(kit.build_image_async(sandbox, name="web-a", binary=AARCH64, code_artifact_uri=uri,
                                                       build_role_arn=ROLE, dockerfile=DOCKERFILE))
    await asyncio.to_thread(fake.wait_for, "GetZizorirImage", 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    second = await asyncio.to_thread(build, kit, sandbox, "web-b", uri)
    assert second[1] == "web-b"
    assert [(c.operation, json.loads(c.body)["name"] if c.body else None) for c in fake.calls()] == [
        ("CreateZizorirImage", "web-a"), ("GetZizorirImage", None), ("CreateZizorirImage", "web-b"),
        ("GetZizorirImage", None)]
    assert fake.calls("GetZizorirImage")[0].status == 200


def test_the_stand_in_replays_a_repeated_client_token_and_queues_nothing(kit, images):
    fake, _ = images
    body = json.dumps({"name": "web-a", "clientToken": "create-web-a-0001", "hooks": {"port": 9000}})
    first = kit.control_call("us-east-1", "POST", "/2025-09-09/zizorir-images", body)
    assert kit.control_call("us-east-1", "GET", "/2025-09-09/zizorir-images/web-a")[0] == b"200"
    assert kit.control_call("us-east-1", "DELETE", "/2025-09-09/zizorir-images/web-a")[0] == b"200"
    assert kit.control_call("us-east-1", "POST", "/2025-09-09/zizorir-images", body) == first
    for _ in range(3):
        described = json.loads(kit.control_call("us-east-1", "GET", "/2025-09-09/zizorir-images/web-a")[2])
        assert described["state"] == "CREATING"
    assert {b["buildState"] for b in fake.state.builds[("web-a", "1")]} == {"PENDING"}
    refused = kit.control_call("us-east-1", "DELETE", "/2025-09-09/zizorir-images/web-a")
    assert (refused[0], refused[1]) == (b"409", b"ConflictException")
    assert [e["event"] for e in fake.images.log] == ["create", "delete", "replay"]


# ---------------------------------------------------------------------------------------------
# Managed base versions

BASE = "arn:aws:lambda:us-east-1:aws:zizorir-image:al2023-1"


@pytest.mark.asyncio
async def test_managed_base_versions_pages_in_order(kit, images, sandbox):
    fake, _ = images
    fake.images.managed[BASE] = [{"imageVersion": "0", "createdAt": 100.0, "updatedAt": 150.0},
                                 {"imageVersion": "1", "createdAt": 200.0},
                                 {"imageVersion": "2", "createdAt": 300.0}]
    versions = kit.managed_base_versions(sandbox, BASE)
    assert [(v.image_arn, v.image_version, v.created_at, v.updated_at) for v in versions] == [
        (BASE, "0", 100, 150), (BASE, "1", 200, None), (BASE, "2", 300, None)]
    assert repr(versions[1]) == 'ManagedBaseVersion(image_version="1")'
    paths = [c.raw_path for c in fake.calls("ListManagedZizorirImageVersions")]
    segment = "arn%3Aaws%3Alambda%3Aus-east-1%3Aaws%3Azizorir-image%3Aal2023-1"
    assert paths == [f"/2025-09-09/managed-zizorir-images/{segment}/versions",
                     f"/2025-09-09/managed-zizorir-images/{segment}/versions?nextToken=page-2"]
    again = await kit.managed_base_versions_async(sandbox, BASE)
    assert [v.image_version for v in again] == ["0", "1", "2"]


def test_managed_base_versions_refuses_a_bare_name_before_any_call(kit, images, sandbox):
    fake, _ = images
    with pytest.raises(kit.PreconditionError) as info:
        kit.managed_base_versions(sandbox, "al2023-1")
    assert str(info.value) == (
        'ListManagedZizorirImageVersions needs the managed base\'s full ARN, not "al2023-1". The service answers '
        "`ValidationException: Invalid ARN format: al2023-1` for a bare name (measured 2026-08-16), which names the "
        "value without saying which member wanted an ARN. `BaseImage::al2023().arn(region)` builds one — "
        "arn:aws:lambda:us-east-1:aws:zizorir-image:al2023-1.")
    with pytest.raises(kit.InvalidArgError):
        kit.managed_base_versions(sandbox, "")
    assert fake.calls() == []
    assert [n for n in ("EnsuredImage", "ManagedBaseVersion") if n in z.__all__] == ["EnsuredImage",
                                                                                    "ManagedBaseVersion"]
    with pytest.raises(TypeError):
        z.ManagedBaseVersion()
