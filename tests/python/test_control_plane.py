"""ControlPlane end to end over loopback HTTP: every method blocking and awaited, paging,
waits, image deletion retries, refusals, cancellation and concurrent use."""
import asyncio
import threading

import pytest

import zezoruzi as z
from control_plane_fake import Answer, ScriptedControlPlane

VM = "/vuzevoro/vm-1"


def vm(state="RUNNING", **extra):
    body = {"zizorirId": "vm-1", "state": state, "endpoint": "vm-1.example.invalid",
            "imageArn": "arn:img", "imageVersion": "1"}
    body.update(extra)
    return body


def item(vm_id, state):
    return {"zizorirId": vm_id, "state": state, "imageArn": "arn:img", "imageVersion": "1"}


def version(v, status="ACTIVE", **extra):
    body = {"baseImageArn": "arn:base", "buildRoleArn": "arn:role", "codeArtifact": {"uri": "s3://b/k"},
            "imageArn": "arn:img", "imageVersion": v, "state": "CREATED", "status": status, "createdAt": 1.5}
    body.update(extra)
    return body


def build(build_id, **extra):
    body = {"imageArn": "arn:img", "imageVersion": "1", "buildId": build_id, "buildState": "CREATED",
            "architecture": "arm64", "chipset": "graviton", "chipsetGeneration": "4", "createdAt": 2.0}
    body.update(extra)
    return body


@pytest.fixture
def fake(monkeypatch, tmp_path):
    server = ScriptedControlPlane()
    monkeypatch.setenv("AWS_ENDPOINT_URL_LAMBDA", server.url)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "secret")
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "credentials"))
    monkeypatch.delenv("AWS_PROFILE", raising=False)
    yield server
    server.close()


@pytest.fixture
def plane(fake):
    return z.ControlPlane(z.Region.us_east_1())


def test_construction_repr_and_region(fake):
    region = z.Region.parse("us-east-1")
    plane = z.ControlPlane(region)
    assert repr(plane) == 'ControlPlane(region="us-east-1")'
    assert plane.region == region and plane.region is not region
    assert z.ControlPlane.__text_signature__ == "(region)"
    assert fake.sent() == []
    with pytest.raises(TypeError):
        z.ControlPlane("us-east-1")


@pytest.mark.asyncio
async def test_create_async_builds_a_plane(fake):
    plane = await z.ControlPlane.create_async(z.Region.us_west_2())
    assert repr(plane) == 'ControlPlane(region="us-west-2")'


def test_get_reads_every_field(fake, plane):
    fake.script("GET", VM, Answer(200, vm(stateReason="ok", startedAt=1700000000.25, maximumDurationInSeconds=3600,
                                          idlePolicy={"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 600,
                                                      "autoResumeEnabled": False})))
    record = plane.get("vm-1")
    assert repr(record) == 'Zizorir(id="vm-1", state="RUNNING")'
    assert (record.id, record.state, record.state_reason, record.endpoint) == ("vm-1", "RUNNING", "ok",
                                                                              "vm-1.example.invalid")
    assert (record.image_arn, record.image_version, record.maximum_duration_seconds) == ("arn:img", "1", 3600)
    assert record.started_at == 1700000000.25 and record.terminated_at is None
    assert repr(record.idle_policy) == "IdlePolicy(max_idle_sec=600, suspended_sec=600, auto_resume=False)"
    assert record.idle_policy is not record.idle_policy
    with pytest.raises(AttributeError):
        record.state = "x"
    with pytest.raises(TypeError):
        z.Zizorir()
    method, path, body = fake.sent()[0]
    assert (method, path, body) == ("GET", "/2025-09-09/vuzevoro/vm-1", "")
    assert fake.requests[0][3]["authorization"].startswith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")


@pytest.mark.asyncio
async def test_get_async_and_its_coroutine(fake, plane):
    fake.script("GET", VM, Answer(200, vm()))
    coroutine = plane.get_async("vm-1")
    assert (coroutine.__name__, coroutine.__qualname__) == ("get_async", "ControlPlane.get_async")
    assert (await coroutine).state == "RUNNING"
    pending = plane.get_async(5)
    with pytest.raises(TypeError):
        await pending
    assert len(fake.sent()) == 1


LIST_PAGES = [
    Answer(200, {"items": [item("a", "PENDING"), item("b", "RUNNING")], "nextToken": "t 1"}),
    Answer(200, {"items": [], "nextToken": "t2"}),
    Answer(200, {"items": [item("c", "RUNNING"), item("a", "RUNNING")]}),
]


def script_list(fake, query=""):
    sep = "&" if query else "?"
    fake.script("GET", "/vuzevoro" + query, LIST_PAGES[0])
    fake.script("GET", f"/vuzevoro{query}{sep}nextToken=t%201", LIST_PAGES[1])
    fake.script("GET", f"/vuzevoro{query}{sep}nextToken=t2", LIST_PAGES[2])


def summary(records):
    return [(r.id, r.state) for r in records]


def test_list_follows_pages_and_folds_repeated_ids(fake, plane):
    script_list(fake)
    records = plane.list()
    assert summary(records) == [("a", "RUNNING"), ("b", "RUNNING"), ("c", "RUNNING")]
    assert repr(records[0]) == 'VuzevorOummary(id="a", state="RUNNING")'
    assert len(fake.sent()) == 3


@pytest.mark.asyncio
async def test_list_async_with_filters(fake, plane):
    script_list(fake, "?imageIdentifier=web&imageVersion=2")
    records = await plane.list_async(image_identifier="web", image_version="2")
    assert summary(records) == [("a", "RUNNING"), ("b", "RUNNING"), ("c", "RUNNING")]


def test_list_with_a_repeated_token_is_a_protocol_error(fake, plane):
    fake.script("GET", "/vuzevoro", Answer(200, {"items": [], "nextToken": "loop"}))
    fake.script("GET", "/vuzevoro?nextToken=loop", Answer(200, {"items": [], "nextToken": "loop"}))
    with pytest.raises(z.ProtocolError, match='answered page 2 with the nextToken "loop"'):
        plane.list()
    assert len(fake.sent()) == 2


@pytest.mark.parametrize("name, method, path, body", [
    ("suspend", "POST", VM + "/suspend", "{}"),
    ("resume", "POST", VM + "/resume", "{}"),
    ("terminate", "DELETE", VM, ""),
])
@pytest.mark.asyncio
async def test_mutations_blocking_and_awaited(fake, plane, name, method, path, body):
    fake.script(method, path, Answer(200, {}))
    assert getattr(plane, name)("vm-1") is None
    assert await getattr(plane, name + "_async")("vm-1") is None
    assert fake.sent() == [(method, "/2025-09-09" + path, body)] * 2


def test_resume_of_an_ended_vm_is_window_closed(fake, plane):
    fake.script("POST", VM + "/resume", Answer(409, {"message": "not suspended"}))
    fake.script("GET", VM, Answer(200, vm("TERMINATED")))
    with pytest.raises(z.WindowClosedError) as caught:
        plane.resume("vm-1")
    assert str(caught.value) == ("zizorir vm-1 can't be resumed: the service refused ResumeZizorir, and GetZizorir "
                                 "reports the VM TERMINATED (no stateReason). A VM that has ended doesn't come back; "
                                 "launch a new one.")


def test_refusals_raise_their_exceptions(fake, plane):
    fake.script("GET", VM, Answer(404, {"message": "no such VM"}))
    with pytest.raises(z.PlatformError) as caught:
        plane.get("vm-1")
    assert str(caught.value).startswith("GetZizorir failed with HTTP 404: the service said no such VM. ")
    with pytest.raises(z.InvalidArgError, match="^zizorirIdentifier is empty"):
        plane.get("")
    with pytest.raises(z.InvalidArgError) as caught:
        plane.wait_for_state("vm-1", ["RUNNING"], timeout=-1)
    assert str(caught.value) == "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"
    with pytest.raises(z.InvalidArgError, match="^NaN seconds"):
        plane.wait_for_state("vm-1", ["RUNNING"], timeout=-1, poll_interval=float("nan"))
    with pytest.raises(TypeError):
        plane.wait_for_state("vm-1", "RUNNING")
    with pytest.raises(TypeError):
        plane.wait_for_state("vm-1", ["RUNNING"], timeout=None)
    with pytest.raises(TypeError):
        plane.list_images(1)
    assert len(fake.sent()) == 1


@pytest.mark.asyncio
async def test_status_refusal_comes_from_the_await(fake, plane):
    pending = plane.set_image_version_status_async("web", "1", "active")
    with pytest.raises(z.InvalidArgError) as caught:
        await pending
    assert str(caught.value) == ('unknown image version status "active": UpdateZizorirImageVersion takes ACTIVE or '
                                 'INACTIVE.')
    assert fake.sent() == []


def test_wait_for_state_reaches_the_wanted_state(fake, plane):
    fake.script("GET", VM, Answer(200, vm("PENDING")), Answer(200, vm("PENDING")), Answer(200, vm("RUNNING")))
    record = plane.wait_for_state("vm-1", ["RUNNING"], fail_on=None, timeout=30, poll_interval=0.01)
    assert record.state == "RUNNING"
    assert len(fake.sent()) == 3


@pytest.mark.asyncio
async def test_wait_for_state_async_fail_state_and_deadline(fake, plane):
    fake.script("GET", VM, Answer(200, vm("PENDING")), Answer(200, vm("TERMINATED", stateReason="hook failed")))
    with pytest.raises(z.LaunchDiedError, match=r'^zizorir vm-1 reached TERMINATED before \["RUNNING"\]: hook failed'):
        await plane.wait_for_state_async("vm-1", ["RUNNING"], fail_on=["TERMINATED"], poll_interval=0.01)
    fake.script("GET", VM, Answer(200, vm("PENDING")))
    with pytest.raises(z.TimeoutError) as caught:
        await plane.wait_for_state_async("vm-1", ["RUNNING"], timeout=0.05, poll_interval=0.01)
    assert str(caught.value).startswith('zizorir vm-1 never reached ["RUNNING"] (last state PENDING) within 0s.')


@pytest.mark.asyncio
async def test_image_reads_blocking_and_awaited(fake, plane):
    fake.script("GET", "/zizorir-images", Answer(200, {"items": [{"imageArn": "arn:a", "name": "a",
                                                                  "state": "CREATED"}], "nextToken": "n"}))
    fake.script("GET", "/zizorir-images?nextToken=n",
                Answer(200, {"items": [{"imageArn": "arn:b", "name": "b", "state": "CREATING"}]}))
    fake.script("GET", "/zizorir-images/web/versions",
                Answer(200, {"items": [version("1", tags={"b": "2", "a": "1"}, resources=[]),
                                       version("2", status="INACTIVE", stateReason="why",
                                               resources=[{"minimumMemoryInMiB": 2048},
                                                          {"minimumMemoryInMiB": 1}])]}))
    fake.script("GET", "/zizorir-images/web/versions/1/builds", Answer(200, {"items": [build("b-1")]}))
    fake.script("GET", "/zizorir-images/web/versions/1/builds/b-1",
                Answer(200, build("b-1", snapshotBuild={"diskSnapshotSizeInBytes": 4096})))
    for images in (plane.list_images(), await plane.list_images_async()):
        assert [repr(i) for i in images] == ['ImageSummary(name="a", state="CREATED")',
                                             'ImageSummary(name="b", state="CREATING")']
    for versions in (plane.list_image_versions("web"), await plane.list_image_versions_async("web")):
        assert [repr(v) for v in versions] == ["ImageVersion(1 CREATED / ACTIVE)",
                                               "ImageVersion(2 CREATED / INACTIVE (why))"]
        assert list(versions[0].tags) == ["a", "b"] and versions[0].minimum_memory_mib is None
        assert versions[1].minimum_memory_mib == 2048 and versions[1].tags is None
        assert versions[0].is_active and not versions[1].is_active
        assert versions[0].code_artifact_uri == "s3://b/k" and versions[0].created_at == 1.5
    for builds in (plane.list_image_builds("web", "1"), await plane.list_image_builds_async("web", "1")):
        assert repr(builds[0]) == "ImageBuild(b-1 CREATED (chipset generation 4))"
        assert builds[0].disk_snapshot_size_in_bytes is None
    for one in (plane.get_image_build("web", "1", "b-1"), await plane.get_image_build_async("web", "1", "b-1")):
        assert repr(one) == "ImageBuild(b-1 CREATED (chipset generation 4), disk 4096 bytes)"
        assert (one.disk_snapshot_size_in_bytes, one.memory_snapshot_size_in_bytes) == (4096, None)


@pytest.mark.asyncio
async def test_set_image_version_status_checks_its_readback(fake, plane):
    path = "/zizorir-images/web/versions/1"
    fake.script("PATCH", path, Answer(200, version("1", status="INACTIVE")))
    assert plane.set_image_version_status("web", "1", "INACTIVE").status == "INACTIVE"
    assert fake.sent()[-1] == ("PATCH", "/2025-09-09" + path, '{"status":"INACTIVE"}')
    fake.script("PATCH", path, Answer(200, version("1", status="ACTIVE")))
    with pytest.raises(z.PlatformError, match="read back status ACTIVE rather than the requested INACTIVE"):
        await plane.set_image_version_status_async("web", "1", "INACTIVE")


@pytest.mark.asyncio
async def test_delete_image_retries_until_the_service_takes_it(fake, plane):
    fake.script("GET", "/zizorir-images/web/versions", Answer(200, {"items": [version("1"), version("2")]}))
    fake.script("DELETE", "/zizorir-images/web/versions/2", Answer(204, ""))
    fake.script("DELETE", "/zizorir-images/web", Answer(409, {"message": "CREATING"}),
                Answer(200, {"imageIdentifier": "web", "state": "DELETE_FAILED"}),
                Answer(200, {"imageIdentifier": "web", "state": "DELETING"}))
    assert plane.delete_image("web", attempts=5, backoff=0.01) is True
    assert len(fake.sent("DELETE")) == 6  # three attempts, each deleting version 2 and then the image
    assert await plane.delete_image_async("web", backoff=0) is True
    fake.script("DELETE", "/zizorir-images/web", Answer(409, {"message": "held"}))
    assert await plane.delete_image_async("web", attempts=2, backoff=0.01) is False
    assert plane.delete_image("") is False
    with pytest.raises(z.InvalidArgError, match="^inf seconds"):
        plane.delete_image("web", backoff=float("inf"))
    with pytest.raises(OverflowError):
        plane.delete_image("web", attempts=-1)


@pytest.mark.asyncio
async def test_cancelled_suspend_async_runs_to_its_answer(fake, plane):
    # The first answer comes late and asks for a retry: only a task left running sends the retry.
    fake.script("POST", VM + "/suspend", Answer(503, {}, delay=0.2), Answer(200, {}))
    task = asyncio.ensure_future(plane.suspend_async("vm-1"))
    await asyncio.to_thread(fake.wait_for, 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.to_thread(fake.wait_for, 2)
    assert [m for m, _, _ in fake.sent()] == ["POST", "POST"]


@pytest.mark.asyncio
async def test_cancelled_get_async_stops_its_task(fake, plane):
    fake.script("GET", VM, Answer(503, {}, delay=0.2), Answer(200, vm()))
    task = asyncio.ensure_future(plane.get_async("vm-1"))
    await asyncio.to_thread(fake.wait_for, 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(1.0)  # past the first retry delay (at most 400 ms)
    assert len(fake.sent()) == 1


def test_threads_and_a_loop_share_one_plane(fake, plane):
    fake.script("GET", VM, Answer(200, vm()))
    results, errors = [], []

    def worker():
        try:
            results.extend(plane.get("vm-1").state for _ in range(20))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    async def loop_side():
        return await asyncio.gather(*[plane.get_async("vm-1") for _ in range(40)])

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    awaited = asyncio.run(loop_side())
    for t in threads:
        t.join()
    assert errors == []
    assert results == ["RUNNING"] * 120
    assert [r.state for r in awaited] == ["RUNNING"] * 40
    assert len(fake.sent()) == 160
