"""ControlPlane end to end against the local fake control plane (HTTPS, every SigV4 signature checked
with botocore): every method blocking and awaited, paging, waits, image deletion retries, refusals,
cancellation and concurrent use."""
import asyncio
import gc
import threading
from urllib.parse import quote

import pytest

import zezoruzi as z
from fakes.control_plane import ServiceState, answer, delay, refuse, throttle
from fakes.fixtures import LONG_TERM_KEY, SESSION_KEY, use_keys
from refusal_texts import CONFLICT, DENIED, DENIED_NULL, NOT_FOUND, VALIDATION

API = "/2025-09-09"
VM = API + "/vuzevoro/vm-1"
IMAGES = API + "/zizorir-images"


@pytest.fixture
def plane(control_plane):
    return z.ControlPlane(z.Region.us_east_1())


def signed(calls):
    """The calls, each checked to have passed the fake's botocore signature check."""
    for call in calls:
        assert call.signature_ok, call.signature_reason
    return calls


def wire(calls):
    return [(c.method, c.raw_path, c.body) for c in signed(calls)]


def shown(value):
    """What a result shows: the repr of a record, the reprs of a list, a plain value as it is."""
    if isinstance(value, list):
        return [repr(v) for v in value]
    return value if value is None or isinstance(value, bool) else repr(value)


def summary(records):
    return [(r.id, r.state) for r in records]


def test_construction_repr_and_region(control_plane):
    region = z.Region.parse("us-east-1")
    plane = z.ControlPlane(region)
    assert repr(plane) == 'ControlPlane(region="us-east-1")'
    assert plane.region == region and plane.region is not region
    assert z.ControlPlane.__text_signature__ == "(region)"
    assert control_plane.calls() == []
    with pytest.raises(TypeError):
        z.ControlPlane("us-east-1")


@pytest.mark.asyncio
async def test_create_async_builds_a_plane(control_plane):
    plane = await z.ControlPlane.create_async(z.Region.us_west_2())
    assert repr(plane) == 'ControlPlane(region="us-west-2")'
    assert control_plane.calls() == []


def test_get_reads_every_field(control_plane, plane):
    control_plane.add_vm("vm-1", endpoint="vm-1.example.invalid", imageArn="arn:img", stateReason="ok",
                         startedAt=1700000000.25, maximumDurationInSeconds=3600,
                         idlePolicy={"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 600,
                                     "autoResumeEnabled": False})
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
    (call,) = control_plane.calls()
    assert wire([call]) == [("GET", VM, b"")]
    assert call.headers["authorization"].startswith(f"AWS4-HMAC-SHA256 Credential={LONG_TERM_KEY}/")
    assert (call.operation, call.region, call.access_key) == ("GetZizorir", "us-east-1", LONG_TERM_KEY)


@pytest.mark.parametrize("cls", [z.Zizorir, z.VuzevorOummary, z.IdlePolicy, z.ImageSummary, z.ImageVersion,
                                 z.ImageBuild])
def test_records_come_only_from_the_plane(cls):
    with pytest.raises(TypeError):
        cls()


def test_records_are_snapshots_equal_only_to_themselves(control_plane, plane):
    # Times before the epoch or past 2^63 seconds are no point in time.
    control_plane.add_vm("vm-1", startedAt=-5, terminatedAt=2.0 ** 63)
    first, second = plane.get("vm-1"), plane.get("vm-1")
    assert first != second and first == first
    assert (first.started_at, first.terminated_at, first.idle_policy) == (None, None, None)
    control_plane.add_image("web", versions=[
        {"imageVersion": "3", "state": "FAILED", "status": "Active", "stateReason": "the reason",
         "egressNetworkConnectors": ["c2", "c1"]}])
    control_plane.add_build("web", "3", buildId="b-7", buildState="FAILED", chipsetGeneration="4",
                            stateReason="hook died")
    (version,) = plane.list_image_versions("web")
    assert repr(version) == "ImageVersion(3 FAILED / Active (the reason))"
    assert version.is_active is False  # only the exact "ACTIVE" counts
    version.egress_network_connectors.append("c3")
    assert version.egress_network_connectors == ["c2", "c1"]
    with pytest.raises(AttributeError):
        version.status = "ACTIVE"
    assert repr(plane.get_image_build("web", "3", "b-7")) == "ImageBuild(b-7 FAILED (chipset generation 4) — hook died)"


@pytest.mark.asyncio
async def test_get_async_and_its_coroutine(control_plane, plane):
    control_plane.add_vm("vm-1")
    coroutine = plane.get_async("vm-1")
    assert (coroutine.__name__, coroutine.__qualname__) == ("get_async", "ControlPlane.get_async")
    assert asyncio.iscoroutine(coroutine)
    assert (await coroutine).state == "RUNNING"
    pending = plane.get_async(5)
    with pytest.raises(TypeError) as caught:
        await pending
    assert caught.value.__notes__ == ["while processing 'zizorir_id'"]
    assert len(signed(control_plane.calls())) == 1


# ---------------------------------------------------------------------------------------------
# Every method, blocking and awaited, against the same service state


def seed(fake):
    fake.state = ServiceState()
    fake.add_vm("vm-1")
    fake.add_vm("vm-2", states=["SUSPENDED"])
    fake.add_image("web", versions=[{"imageVersion": "1", "status": "ACTIVE"}])
    fake.add_build("web", "1", buildId="b-1", snapshotBuild={"diskSnapshotSizeInBytes": 4096})
    fake.add_image("old", versions=[{"imageVersion": "1"}, {"imageVersion": "2"}])


def vm_state(vm_id):
    return lambda state: state.vms[vm_id]["state"]


EVERY_METHOD = [
    # name, args, kwargs, requests (method, path, body), what the result shows, (read of the state, value)
    ("get", ("vm-1",), {}, [("GET", VM, b"")], 'Zizorir(id="vm-1", state="RUNNING")', None),
    ("list", (), {}, [("GET", API + "/vuzevoro", b"")],
     ['VuzevorOummary(id="vm-1", state="RUNNING")', 'VuzevorOummary(id="vm-2", state="SUSPENDED")'], None),
    ("suspend", ("vm-1",), {}, [("POST", VM + "/suspend", b"{}")], None, (vm_state("vm-1"), "SUSPENDED")),
    ("resume", ("vm-2",), {}, [("POST", API + "/vuzevoro/vm-2/resume", b"{}")], None,
     (vm_state("vm-2"), "RUNNING")),
    ("terminate", ("vm-1",), {}, [("DELETE", VM, b"")], None, (vm_state("vm-1"), "TERMINATED")),
    ("wait_for_state", ("vm-1", ["RUNNING"]), {"poll_interval": 0}, [("GET", VM, b"")],
     'Zizorir(id="vm-1", state="RUNNING")', None),
    ("list_images", (), {}, [("GET", IMAGES, b"")],
     ['ImageSummary(name="web", state="ACTIVE")', 'ImageSummary(name="old", state="ACTIVE")'], None),
    ("delete_image", ("old",), {"attempts": 1, "backoff": 0},
     [("GET", IMAGES + "/old/versions", b""), ("DELETE", IMAGES + "/old/versions/2", b""),
      ("DELETE", IMAGES + "/old", b"")], True, (lambda state: sorted(state.images), ["web"])),
    ("list_image_versions", ("web",), {}, [("GET", IMAGES + "/web/versions", b"")],
     ["ImageVersion(1 ACTIVE / ACTIVE)"], None),
    ("set_image_version_status", ("web", "1", "INACTIVE"), {},
     [("PATCH", IMAGES + "/web/versions/1", b'{"status":"INACTIVE"}')], "ImageVersion(1 ACTIVE / INACTIVE)",
     (lambda state: state.versions["web"]["1"]["status"], "INACTIVE")),
    ("list_image_builds", ("web", "1"), {}, [("GET", IMAGES + "/web/versions/1/builds", b"")],
     ["ImageBuild(b-1 SUCCEEDED (chipset generation 1))"], None),
    ("get_image_build", ("web", "1", "b-1"), {}, [("GET", IMAGES + "/web/versions/1/builds/b-1", b"")],
     "ImageBuild(b-1 SUCCEEDED (chipset generation 1), disk 4096 bytes)", None),
]


@pytest.mark.parametrize("keys", [LONG_TERM_KEY, SESSION_KEY])
@pytest.mark.parametrize("name, args, kwargs, requests, expected, after", EVERY_METHOD,
                         ids=[row[0] for row in EVERY_METHOD])
@pytest.mark.asyncio
async def test_every_method_blocking_and_awaited(control_plane, monkeypatch, keys, name, args, kwargs, requests,
                                                 expected, after):
    use_keys(monkeypatch, keys)
    plane = z.ControlPlane(z.Region.us_east_1())
    for road in ("blocking", "awaited"):
        seed(control_plane)
        before = len(control_plane.calls())
        if road == "blocking":
            result = getattr(plane, name)(*args, **kwargs)
        else:
            result = await getattr(plane, name + "_async")(*args, **kwargs)
        assert shown(result) == expected, road
        calls = control_plane.calls()[before:]
        assert wire(calls) == requests, road
        assert {(c.access_key, c.region) for c in calls} == {(keys, "us-east-1")}
        assert "Unknown" not in [c.operation for c in calls]
        if after is not None:
            read, value = after
            assert read(control_plane.state) == value, road


# ---------------------------------------------------------------------------------------------
# Coroutines that never run, and arguments refused by the await


@pytest.mark.asyncio
async def test_a_coroutine_never_awaited_sends_nothing(control_plane, plane):
    control_plane.add_vm("vm-1")
    plane.terminate_async("vm-1").close()
    plane.suspend_async("vm-1")  # dropped at once
    dropped = plane.delete_image_async("web", attempts=1, backoff=0)
    del dropped
    gc.collect()
    # A request made afterwards is the first and only one the fake sees.
    assert (await plane.get_async("vm-1")).state == "RUNNING"
    assert [c.operation for c in signed(control_plane.calls())] == ["GetZizorir"]


def test_binding_errors_come_from_the_call(plane):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'zizorir_id'"):
        plane.get_async()
    with pytest.raises(TypeError, match="unexpected keyword argument 'image'"):
        plane.list_async(image="web")


@pytest.mark.parametrize("name, args, kwargs, exception, message, note", [
    ("get_async", (5,), {}, TypeError, "'int' object is not an instance of 'str'", "zizorir_id"),
    ("list_async", (), {"image_identifier": 1}, TypeError, "'int' object is not an instance of 'str'",
     "image_identifier"),
    ("suspend_async", (b"vm-1",), {}, TypeError, "'bytes' object is not an instance of 'str'", "zizorir_id"),
    ("terminate_async", (None,), {}, TypeError, "'None' is not an instance of 'str'", "zizorir_id"),
    ("wait_for_state_async", ("vm-1", "RUNNING"), {}, TypeError,
     "a bare 'str' is not taken as a sequence: pass a list or a tuple", "wanted"),
    ("wait_for_state_async", ("vm-1", ["RUNNING"]), {"timeout": None}, TypeError, None, "timeout"),
    ("wait_for_state_async", ("vm-1", ["RUNNING"]), {"timeout": -1}, z.InvalidArgError,
     "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64", None),
    ("delete_image_async", ("web",), {"attempts": "3"}, TypeError, None, "attempts"),
    ("delete_image_async", ("web",), {"attempts": -1}, OverflowError, None, "attempts"),
    ("delete_image_async", ("web",), {"backoff": float("inf")}, z.InvalidArgError,
     "inf seconds is not a duration: it must be finite, non-negative and below 2^64", None),
    ("set_image_version_status_async", ("web", "1", "active"), {}, z.InvalidArgError,
     'unknown image version status "active": UpdateZizorirImageVersion takes ACTIVE or INACTIVE.', None),
    ("get_image_build_async", ("web", "1", 7), {}, TypeError, "'int' object is not an instance of 'str'",
     "build_id"),
])
@pytest.mark.asyncio
async def test_an_async_argument_that_does_not_convert_raises_from_the_await(control_plane, plane, name, args,
                                                                             kwargs, exception, message, note):
    pending = getattr(plane, name)(*args, **kwargs)  # binding only: nothing is converted yet
    with pytest.raises(exception) as caught:
        await pending
    if message is not None:
        assert str(caught.value) == message
    if note is not None:
        assert caught.value.__notes__ == [f"while processing '{note}'"]
    assert control_plane.calls() == []


# ---------------------------------------------------------------------------------------------
# Paging


ARN = "arn:aws:lambda:us-east-1:123456789012:zizorir-image/web"


def test_list_pages_through_the_service_with_filters(control_plane, plane):
    for i in range(5):
        control_plane.add_vm(f"vm-{i}", imageArn=ARN, imageVersion="2")
    control_plane.add_vm("other-image", imageArn=ARN + "x", imageVersion="2")
    control_plane.add_vm("other-version", imageArn=ARN, imageVersion="1")
    records = plane.list(image_identifier=ARN, image_version="2")
    assert [r.id for r in records] == [f"vm-{i}" for i in range(5)]
    assert {(r.image_arn, r.image_version) for r in records} == {(ARN, "2")}
    query = f"{API}/vuzevoro?imageIdentifier={quote(ARN, safe='')}&imageVersion=2"
    assert [p for _, p, _ in wire(control_plane.calls())] == [query, query + "&nextToken=page-2",
                                                               query + "&nextToken=page-4"]


@pytest.mark.asyncio
async def test_list_async_pages_through_every_vm(control_plane, plane):
    control_plane.state.page_size = 3
    for i in range(7):
        control_plane.add_vm(f"vm-{i}", states=["PENDING" if i % 2 else "RUNNING"])
    records = await plane.list_async()
    assert summary(records) == [(f"vm-{i}", "PENDING" if i % 2 else "RUNNING") for i in range(7)]
    assert len(signed(control_plane.calls("ListVuzevoro"))) == 3


LIST_PAGES = [
    answer({"items": [{"zizorirId": "a", "state": "PENDING", "imageArn": "arn:img", "imageVersion": "1"},
                      {"zizorirId": "b", "state": "RUNNING", "imageArn": "arn:img", "imageVersion": "1"}],
            "nextToken": "t 1"}),
    answer({"items": [], "nextToken": "t2"}),
    answer({"items": [{"zizorirId": "c", "state": "RUNNING", "imageArn": "arn:img", "imageVersion": "1"},
                      {"zizorirId": "a", "state": "RUNNING", "imageArn": "arn:img", "imageVersion": "1"}]}),
]


def test_list_follows_pages_and_folds_repeated_ids(control_plane, plane):
    control_plane.script("ListVuzevoro", *LIST_PAGES)
    records = plane.list()
    assert summary(records) == [("a", "RUNNING"), ("b", "RUNNING"), ("c", "RUNNING")]
    assert repr(records[0]) == 'VuzevorOummary(id="a", state="RUNNING")'
    assert [p for _, p, _ in wire(control_plane.calls())] == [
        API + "/vuzevoro", API + "/vuzevoro?nextToken=t%201", API + "/vuzevoro?nextToken=t2"]


@pytest.mark.asyncio
async def test_list_async_with_filters_follows_pages(control_plane, plane):
    control_plane.script("ListVuzevoro", *LIST_PAGES)
    records = await plane.list_async(image_identifier="web", image_version="2")
    assert summary(records) == [("a", "RUNNING"), ("b", "RUNNING"), ("c", "RUNNING")]
    query = API + "/vuzevoro?imageIdentifier=web&imageVersion=2"
    assert [p for _, p, _ in wire(control_plane.calls())] == [query, query + "&nextToken=t%201",
                                                               query + "&nextToken=t2"]


def test_list_with_a_repeated_token_is_a_protocol_error(control_plane, plane):
    control_plane.script("ListVuzevoro", answer({"items": [], "nextToken": "loop"}), times=2)
    with pytest.raises(z.ProtocolError, match='answered page 2 with the nextToken "loop"'):
        plane.list()
    assert len(signed(control_plane.calls())) == 2


def test_a_refused_later_page_fails_the_whole_listing(control_plane, plane):
    control_plane.add_vm("vm-1")
    # The fake's own paging refuses a token it never gave out.
    control_plane.script("ListVuzevoro", answer({"items": [], "nextToken": "bogus"}))
    with pytest.raises(z.PlatformError) as caught:
        plane.list()
    assert str(caught.value) == ("ListVuzevoro failed with HTTP 400: the service said invalid nextToken. "
                                 + VALIDATION)
    assert [c.status for c in signed(control_plane.calls())] == [200, 400]


# ---------------------------------------------------------------------------------------------
# Refusals


def test_resume_of_an_ended_vm_is_window_closed(control_plane, plane):
    control_plane.add_vm("vm-1", states=["TERMINATED"])  # the fake refuses to resume it with 409
    with pytest.raises(z.WindowClosedError) as caught:
        plane.resume("vm-1")
    assert str(caught.value) == ("zizorir vm-1 can't be resumed: the service refused ResumeZizorir, and GetZizorir "
                                 "reports the VM TERMINATED (no stateReason). A VM that has ended doesn't come back; "
                                 "launch a new one.")
    assert [(c.operation, c.status) for c in signed(control_plane.calls())] == [("ResumeZizorir", 409),
                                                                               ("GetZizorir", 200)]


@pytest.mark.parametrize("state, action, exception, message, operations", [
    ("TERMINATING", None, z.WindowClosedError,
     "zizorir vm-1 can't be resumed: the service refused ResumeZizorir, and GetZizorir reports the VM TERMINATING "
     "(user ended it). A VM that has ended doesn't come back; launch a new one.",
     ["ResumeZizorir", "GetZizorir"]),
    # A refusal of a VM that has not ended stays the service's own.
    ("SUSPENDED", refuse(409, "ConflictException", "not now"), z.PlatformError,
     "ResumeZizorir failed with HTTP 409: the service said not now. " + CONFLICT, ["ResumeZizorir", "GetZizorir"]),
    # Only a refusal of the service (kind Platform) is followed by a read.
    ("TERMINATED", refuse(403, "AccessDeniedException", "no"), z.CredentialsError,
     "ResumeZizorir failed with HTTP 403: the service said no. " + DENIED, ["ResumeZizorir"]),
])
@pytest.mark.asyncio
async def test_resume_refusals(control_plane, plane, state, action, exception, message, operations):
    control_plane.add_vm("vm-1", states=[state], stateReason="user ended it")
    if action is not None:
        control_plane.script("ResumeZizorir", action)
    with pytest.raises(exception) as caught:
        await plane.resume_async("vm-1")
    assert str(caught.value) == message
    assert [c.operation for c in signed(control_plane.calls())] == operations


@pytest.mark.parametrize("action, exception, message", [
    (refuse(400, "ValidationException", "bad id"), z.PlatformError,
     "the service said bad id. " + VALIDATION),
    (refuse(403, "AccessDeniedException", "User: arn:x is not authorized"), z.CredentialsError,
     "the service said User: arn:x is not authorized. " + DENIED),
    (refuse(403, body=b'{"message":null}'), z.CredentialsError, "the service sent no message. " + DENIED_NULL),
    (refuse(403, "AccessDeniedException", body=b"{}"), z.CredentialsError,
     "the service sent no message. " + DENIED_NULL),
    (None, z.PlatformError, "the service said ZizorIR vm-9 not found. " + NOT_FOUND),
    (refuse(409, None, "busy"), z.PlatformError, "the service said busy. " + CONFLICT),
])
@pytest.mark.asyncio
async def test_refusals_raise_their_exceptions(control_plane, plane, action, exception, message):
    if action is not None:
        control_plane.script("GetZizorir", action, times=2)
    for road in ("blocking", "awaited"):
        with pytest.raises(exception) as caught:
            plane.get("vm-9") if road == "blocking" else await plane.get_async("vm-9")
        status = 404 if action is None else action.status
        assert str(caught.value) == f"GetZizorir failed with HTTP {status}: {message}"
        assert (caught.value.wire_kind, caught.value.retryable) == (None, False)  # a service refusal has no wire kind
    assert len(signed(control_plane.calls())) == 2  # refused once each, never retried


def test_a_mutation_the_service_refuses_raises_its_conflict(control_plane, plane):
    control_plane.add_vm("vm-1", states=["TERMINATED"])
    with pytest.raises(z.PlatformError) as caught:
        plane.suspend("vm-1")
    assert str(caught.value) == ("SuspendZizorir failed with HTTP 409: the service said ZizorIR vm-1 is TERMINATED. "
                                 + CONFLICT)


@pytest.mark.parametrize("action, name", [
    (throttle(429), "get"),
    (throttle(400), "suspend_async"),
    (refuse(429), "get_async"),
    (refuse(500, "InternalServerException", "down"), "suspend"),
    (refuse(503, body=b"<html/>"), "get_async"),
])
@pytest.mark.asyncio
async def test_throttling_and_service_faults_are_retried(control_plane, plane, action, name):
    control_plane.add_vm("vm-1")
    operation = "GetZizorir" if name.startswith("get") else "SuspendZizorir"
    control_plane.script(operation, action)
    result = getattr(plane, name)("vm-1")
    if name.endswith("_async"):
        result = await result
    assert shown(result) == (None if operation == "SuspendZizorir" else 'Zizorir(id="vm-1", state="RUNNING")')
    assert [(c.operation, c.status) for c in signed(control_plane.calls())] == [(operation, action.status),
                                                                               (operation, 200)]


def test_local_refusals_send_nothing(control_plane, plane):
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
    with pytest.raises(z.InvalidArgError, match='^unknown image version status "Active"'):
        plane.set_image_version_status("web", "1", "Active")
    assert control_plane.calls() == []


# ---------------------------------------------------------------------------------------------
# Waiting for a state


def test_wait_for_state_reaches_the_wanted_state(control_plane, plane):
    control_plane.add_vm("vm-1", states=["PENDING", "PENDING", "RUNNING"])
    record = plane.wait_for_state("vm-1", ["RUNNING"], fail_on=None, timeout=30, poll_interval=0.01)
    assert record.state == "RUNNING"
    assert len(signed(control_plane.calls("GetZizorir"))) == 3


@pytest.mark.asyncio
async def test_wait_for_state_async_fail_state_and_deadline(control_plane, plane):
    control_plane.add_vm("vm-1", states=["PENDING", "TERMINATED"], stateReason="hook failed")
    with pytest.raises(z.LaunchDiedError, match=r'^zizorir vm-1 reached TERMINATED before \["RUNNING"\]: hook failed'):
        await plane.wait_for_state_async("vm-1", ["RUNNING"], fail_on=["TERMINATED"], poll_interval=0.01)
    assert len(control_plane.calls("GetZizorir")) == 2
    control_plane.add_vm("vm-2", states=["PENDING"])
    with pytest.raises(z.TimeoutError) as caught:
        await plane.wait_for_state_async("vm-2", ["RUNNING"], timeout=0.05, poll_interval=0.01)
    assert str(caught.value).startswith('zizorir vm-2 never reached ["RUNNING"] (last state PENDING) within 0s.')
    assert len(signed(control_plane.calls("GetZizorir"))) >= 4  # at least one poll after the first


def test_a_failed_poll_ends_the_wait_with_its_error(control_plane, plane):
    control_plane.add_vm("vm-1", states=["PENDING", "PENDING", "RUNNING"])
    # The first poll is served as usual, the second refused.
    control_plane.script("GetZizorir", delay(0), refuse(404, "ResourceNotFoundException", "gone"))
    with pytest.raises(z.PlatformError, match="^GetZizorir failed with HTTP 404: the service said gone. "):
        plane.wait_for_state("vm-1", ["RUNNING"], poll_interval=0)
    assert len(control_plane.calls("GetZizorir")) == 2


# ---------------------------------------------------------------------------------------------
# Images


def version(v, status="ACTIVE", **extra):
    fields = {"imageVersion": v, "state": "CREATED", "status": status, "codeArtifact": {"uri": "s3://b/k"},
              "createdAt": 1.5}
    fields.update(extra)
    return fields


@pytest.mark.asyncio
async def test_image_reads_blocking_and_awaited(control_plane, plane):
    control_plane.state.page_size = 1  # every listing below takes two pages
    control_plane.add_image("a", state="CREATED")
    control_plane.add_image("b", state="CREATING")
    control_plane.add_image("web", versions=[
        version("1", tags={"b": "2", "a": "1"}, resources=[]),
        version("2", status="INACTIVE", stateReason="why",
                resources=[{"minimumMemoryInMiB": 2048}, {"minimumMemoryInMiB": 1}])])
    for build_id in ("b-1", "b-2"):
        control_plane.add_build("web", "1", buildId=build_id, buildState="CREATED", architecture="arm64",
                                chipset="graviton", chipsetGeneration="4", createdAt=2.0,
                                snapshotBuild={"diskSnapshotSizeInBytes": 4096})
    for images in (plane.list_images(), await plane.list_images_async()):
        assert [repr(i) for i in images] == ['ImageSummary(name="a", state="CREATED")',
                                             'ImageSummary(name="b", state="CREATING")',
                                             'ImageSummary(name="web", state="ACTIVE")']
    for versions in (plane.list_image_versions("web"), await plane.list_image_versions_async("web")):
        assert [repr(v) for v in versions] == ["ImageVersion(1 CREATED / ACTIVE)",
                                               "ImageVersion(2 CREATED / INACTIVE (why))"]
        assert list(versions[0].tags) == ["a", "b"] and versions[0].minimum_memory_mib is None
        assert versions[1].minimum_memory_mib == 2048 and versions[1].tags is None
        assert versions[0].is_active and not versions[1].is_active
        assert versions[0].code_artifact_uri == "s3://b/k" and versions[0].created_at == 1.5
    for builds in (plane.list_image_builds("web", "1"), await plane.list_image_builds_async("web", "1")):
        assert [repr(b) for b in builds] == ["ImageBuild(b-1 CREATED (chipset generation 4))",
                                             "ImageBuild(b-2 CREATED (chipset generation 4))"]
        # The listing's snapshot sizes are not shown, even when the answer carries them.
        assert builds[0].disk_snapshot_size_in_bytes is None
    for one in (plane.get_image_build("web", "1", "b-1"), await plane.get_image_build_async("web", "1", "b-1")):
        assert repr(one) == "ImageBuild(b-1 CREATED (chipset generation 4), disk 4096 bytes)"
        assert (one.disk_snapshot_size_in_bytes, one.memory_snapshot_size_in_bytes) == (4096, None)
    pages = {op: len(signed(control_plane.calls(op))) for op in
             ("ListZizorirImages", "ListZizorirImageVersions", "ListZizorirImageBuilds", "GetZizorirImageBuild")}
    assert pages == {"ListZizorirImages": 6, "ListZizorirImageVersions": 4, "ListZizorirImageBuilds": 4,
                     "GetZizorirImageBuild": 2}


@pytest.mark.asyncio
async def test_set_image_version_status_checks_its_readback(control_plane, plane):
    control_plane.add_image("web", versions=[version("1")])
    assert plane.set_image_version_status("web", "1", "INACTIVE").status == "INACTIVE"
    assert wire(control_plane.calls())[-1] == ("PATCH", IMAGES + "/web/versions/1", b'{"status":"INACTIVE"}')
    assert control_plane.state.versions["web"]["1"]["status"] == "INACTIVE"
    readback = dict(control_plane.state.versions["web"]["1"], status="ACTIVE")
    control_plane.script("UpdateZizorirImageVersion", answer(readback))
    with pytest.raises(z.PlatformError, match="read back status ACTIVE rather than the requested INACTIVE"):
        await plane.set_image_version_status_async("web", "1", "INACTIVE")
    assert len(signed(control_plane.calls("UpdateZizorirImageVersion"))) == 2


@pytest.mark.asyncio
async def test_delete_image_retries_until_the_service_takes_it(control_plane, plane):
    control_plane.add_image("web", versions=[version("1"), version("2")])
    control_plane.script("DeleteZizorirImage", refuse(409, None, "CREATING"),
                         answer({"imageIdentifier": "web", "state": "DELETE_FAILED"}))
    assert plane.delete_image("web", attempts=5, backoff=0.01) is True
    # Version 2 goes in the first attempt; each attempt lists the versions again, then deletes the image.
    assert [(c.operation, c.status) for c in signed(control_plane.calls())] == [
        ("ListZizorirImageVersions", 200), ("DeleteZizorirImageVersion", 200), ("DeleteZizorirImage", 409),
        ("ListZizorirImageVersions", 200), ("DeleteZizorirImage", 200),
        ("ListZizorirImageVersions", 200), ("DeleteZizorirImage", 200)]
    assert "web" not in control_plane.state.images

    control_plane.add_image("web", versions=[version("1")])
    assert await plane.delete_image_async("web", backoff=0) is True
    assert "web" not in control_plane.state.images

    control_plane.add_image("web", versions=[version("1")])
    control_plane.script("DeleteZizorirImage", refuse(409, None, "held"), times=2)
    before = len(control_plane.calls())
    assert await plane.delete_image_async("web", attempts=2, backoff=0.01) is False
    assert [c.operation for c in control_plane.calls()[before:]] == ["ListZizorirImageVersions",
                                                                     "DeleteZizorirImage"] * 2
    assert "web" in control_plane.state.images

    before = len(control_plane.calls())
    assert plane.delete_image("") is False
    assert plane.delete_image("missing", attempts=0, backoff=0) is False  # 0 attempts counts as one
    assert [(c.operation, c.status) for c in control_plane.calls()[before:]] == [("ListZizorirImageVersions", 404)]
    with pytest.raises(z.InvalidArgError, match="^inf seconds"):
        plane.delete_image("web", backoff=float("inf"))
    with pytest.raises(OverflowError):
        plane.delete_image("web", attempts=-1)


# ---------------------------------------------------------------------------------------------
# Cancellation


async def first_call(fake, operation):
    await asyncio.to_thread(fake.wait_for, operation, 1)


@pytest.mark.asyncio
async def test_cancelled_suspend_async_runs_to_its_answer(control_plane, plane):
    control_plane.add_vm("vm-1")
    # The first answer comes late and asks for a retry: only a task left running sends the retry.
    control_plane.script("SuspendZizorir", delay(0.1, then=refuse(503)))
    task = asyncio.ensure_future(plane.suspend_async("vm-1"))
    await first_call(control_plane, "SuspendZizorir")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    calls = await asyncio.to_thread(control_plane.wait_for, "SuspendZizorir", 2, answered=True)
    assert [(c.method, c.status) for c in signed(calls)] == [("POST", 503), ("POST", 200)]
    assert control_plane.state.vms["vm-1"]["state"] == "SUSPENDED"


@pytest.mark.asyncio
async def test_cancelled_get_async_stops_its_task(control_plane, plane):
    control_plane.add_vm("vm-1")
    control_plane.script("GetZizorir", delay(0.1, then=refuse(503)))
    task = asyncio.ensure_future(plane.get_async("vm-1"))
    await first_call(control_plane, "GetZizorir")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.to_thread(control_plane.wait_for, "GetZizorir", 1, answered=True)
    await asyncio.sleep(0.5)  # past the first retry's wait (under 400 ms) after the 503
    assert len(signed(control_plane.calls())) == 1


@pytest.mark.asyncio
async def test_cancelled_delete_image_async_keeps_retrying(control_plane, plane):
    control_plane.add_image("web", versions=[version("1")])
    control_plane.script("DeleteZizorirImage", refuse(409, None, "CREATING"))
    task = asyncio.ensure_future(plane.delete_image_async("web", attempts=3, backoff=0.1))
    await asyncio.to_thread(control_plane.wait_for, "DeleteZizorirImage", 1, answered=True)
    task.cancel()  # during the backoff before the second attempt
    with pytest.raises(asyncio.CancelledError):
        await task
    calls = await asyncio.to_thread(control_plane.wait_for, "DeleteZizorirImage", 2, answered=True)
    assert [c.status for c in signed(calls)] == [409, 200]
    assert "web" not in control_plane.state.images


@pytest.mark.asyncio
async def test_cancelled_wait_for_state_async_stops_polling(control_plane, plane):
    control_plane.add_vm("vm-1", states=["PENDING"])
    task = asyncio.ensure_future(plane.wait_for_state_async("vm-1", ["RUNNING"], poll_interval=0.05))
    await asyncio.to_thread(control_plane.wait_for, "GetZizorir", 2, answered=True)
    task.cancel()  # during the sleep before the third poll
    with pytest.raises(asyncio.CancelledError):
        await task
    polls = len(control_plane.calls("GetZizorir"))
    await asyncio.sleep(0.2)  # four poll intervals
    assert len(signed(control_plane.calls("GetZizorir"))) == polls == 2


# ---------------------------------------------------------------------------------------------
# Shared use


def test_threads_and_a_loop_share_one_plane(control_plane, plane):
    control_plane.add_vm("vm-1")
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
    assert len(signed(control_plane.calls())) == 160
