"""Session against the daemon stand-in: directly, and attached through the control-plane fake and
the endpoint proxy. Every method and its awaitable twin, what goes on the wire, proxy-token
minting, the answers' edge cases, the deadlines and the bootstrap wait."""

import asyncio
import json
import math
import threading
import time

import pytest

import zezoruzi
from fakes.control_plane import refuse, throttle, delay
from fakes.daemon import Script, health_record
from fakes.fixtures import VM_ID

REGION = zezoruzi.Region.us_east_1()


def direct(daemon):
    return zezoruzi.Session.direct(daemon.url, daemon.agent_token)


def attach(daemon, proxy, **kwargs):
    return zezoruzi.Session.attach(REGION, VM_ID, proxy.endpoint, daemon.agent_token, **kwargs)


def health_body(**extra):
    return json.dumps(health_record(**extra)).encode()


# ---- building, getters, repr -------------------------------------------------------------------

def test_direct_session_sends_nothing_and_shows_its_endpoint_without_the_token(daemon):
    s = zezoruzi.Session.direct('ab"c', "secret-token")
    assert (s.port, s.egress_posture, s.proxy_mint_count) == (9000, "unsealed", None)
    assert repr(s) == 'Session(endpoint="ab\\"c", port=9000)'
    assert "secret-token" not in repr(s)
    assert s.agent_token == "secret-token" and s.endpoint == 'ab"c'
    direct(daemon)
    assert daemon.requests == []
    with pytest.raises(TypeError):
        zezoruzi.Session()


def test_attached_session_sends_nothing_until_used_and_counts_its_mints(control_plane, daemon, proxied_vm):
    s = attach(daemon, proxied_vm)
    assert (s.port, s.egress_posture, s.proxy_mint_count) == (9000, "unsealed", 0)
    assert control_plane.calls("CreateZizorirAuthToken") == [] and daemon.requests == []
    for _ in range(5):
        assert s.health().bootstrapped
        assert s.procs() == []
    assert s.proxy_mint_count == 1
    assert attach(daemon, proxied_vm, port=8080).port == 8080


def test_session_constants_are_a_new_dict_each_call():
    first = zezoruzi.session_constants()
    assert list(first) == ["defaultAgentPort", "proxyAuthHeader", "proxyPortHeader", "maxTokenLifetimeSeconds",
                           "defaultRefreshAfterSeconds", "defaultExecWaitSeconds", "defaultReadyTimeoutSeconds",
                           "defaultRunningTimeoutSeconds", "defaultLifecycleTimeoutSeconds",
                           "lifecyclePollIntervalSeconds", "phases", "streamKinds"]
    assert first["phases"] == ["running", "exited", "acked"] and first["streamKinds"] == ["stdout", "stderr"]
    assert type(first["defaultAgentPort"]) is int and type(first["maxTokenLifetimeSeconds"]) is int
    assert type(first["defaultRefreshAfterSeconds"]) is int and type(first["defaultReadyTimeoutSeconds"]) is float
    first["phases"].append("x")
    assert zezoruzi.session_constants()["phases"] == ["running", "exited", "acked"]


# ---- on the wire -------------------------------------------------------------------------------

def test_direct_requests_carry_the_bearer_except_health_and_never_the_marker(daemon):
    s = direct(daemon)
    s.health()
    s.procs()
    health, procs = daemon.requests
    assert health.header("Authorization") is None
    assert procs.header("Authorization") == f"Bearer {daemon.agent_token}"
    for r in daemon.requests:
        assert "x-kestruns-core-token-intent" not in r.names()
        assert r.header("X-aws-proxy-auth") is None


def test_proxied_requests_carry_proxy_headers_the_proxy_strips(control_plane, daemon, proxied_vm):
    s = attach(daemon, proxied_vm)
    s.health()
    s.procs()
    for _, path, headers in proxied_vm.requests:
        names = {k.lower(): v for k, v in headers}
        assert names["x-aws-proxy-port"] == "9000"
        assert names["x-aws-proxy-auth"] in control_plane.state.minted
        assert "x-kestruns-core-token-intent" not in names
        assert ("authorization" in names) == (path != "/v1/health")
    for r in daemon.requests:
        assert r.header("X-aws-proxy-auth") is None and r.header("X-aws-proxy-port") is None
    assert proxied_vm.refusals == 0


def test_connect_headers_mint_for_the_requested_port_and_the_next_request_reuses_it(control_plane, daemon,
                                                                                     proxied_vm):
    s = attach(daemon, proxied_vm)
    headers = s.connect_headers(8080)
    assert set(headers) == {"X-aws-proxy-auth", "X-aws-proxy-port"} and headers["X-aws-proxy-port"] == "8080"
    (mint,) = control_plane.calls("CreateZizorirAuthToken")
    assert json.loads(mint.body)["allowedPorts"] == [{"port": 8080}, {"port": 9000}]
    s.procs()
    assert s.proxy_mint_count == 1
    protocols = s.connect_subprotocols(8080)
    assert protocols == ["lambda-zizorirs", "lambda-vuzevoro.authentication." + headers["X-aws-proxy-auth"],
                         "lambda-vuzevoro.port.8080"]
    # The proxy admits the handed-out credentials for the requested port.
    assert proxied_vm.refusals == 0
    assert s.proxy_mint_count == 1


def test_direct_connect_credentials_are_empty_and_none(daemon):
    s = direct(daemon)
    assert s.connect_headers(8080) == {}
    assert s.connect_subprotocols(8080) is None
    assert asyncio.run(s.connect_headers_async(8080)) == {}
    assert asyncio.run(s.connect_subprotocols_async(8080)) is None
    with pytest.raises(TypeError):
        s.connect_headers("8080")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        s.connect_headers(-1)
    assert daemon.requests == []


def test_concurrent_first_requests_mint_once(control_plane, daemon, proxied_vm):
    control_plane.latency = 0.2
    s = attach(daemon, proxied_vm)
    threads = [threading.Thread(target=s.procs) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert s.proxy_mint_count == 1

    other = attach(daemon, proxied_vm)

    async def many():
        await asyncio.gather(*(other.health_async() for _ in range(6)), other.procs_async())

    asyncio.run(many())
    assert other.proxy_mint_count == 1
    assert len(control_plane.calls("CreateZizorirAuthToken")) == 2


@pytest.mark.parametrize("action, error, wire_kind, tail", [
    (refuse(403, "AccessDeniedException", "not allowed"), zezoruzi.CredentialsError, None,
     "the identity was refused"),
    (throttle(), zezoruzi.RetryableError, "AuthTokenMint", "minting is inside the request path"),
])
def test_mint_failures_name_the_ports(control_plane, daemon, proxied_vm, action, error, wire_kind, tail):
    control_plane.script("CreateZizorirAuthToken", action, times=6)
    s = attach(daemon, proxied_vm)
    with pytest.raises(error) as raised:
        s.connect_headers(8080)
    assert str(raised.value).startswith("could not mint a proxy auth token for port(s) [8080, 9000]: ")
    assert tail in str(raised.value)
    assert raised.value.wire_kind == wire_kind
    assert s.proxy_mint_count == 0


# ---- answers -----------------------------------------------------------------------------------

def test_a_redirect_is_not_followed_and_oversized_bodies_are_refused(daemon):
    s = direct(daemon)
    daemon.script("/v1/procs", Script(status=302, headers={"Location": "/v1/health"}))
    with pytest.raises(zezoruzi.ProtocolError, match=r"^GET /v1/procs -> 302$") as raised:
        s.procs()
    assert raised.value.wire_kind is None
    daemon.script("/v1/procs", Script(status=200, declared_length=600_000_000))
    with pytest.raises(zezoruzi.ProtocolError, match=r"^GET /v1/procs response exceeds 536870912 bytes$"):
        s.procs()
    daemon.script("/v1/procs", Script(status=500, body=b"e" * 70_000))
    with pytest.raises(zezoruzi.ProtocolError, match=r"^GET /v1/procs response exceeds 65536 bytes$") as raised:
        s.procs()
    assert raised.value.wire_kind == "TooLarge"
    assert [r.path for r in daemon.requests] == ["/v1/procs"] * 3


def test_status_errors_quote_the_body(daemon):
    s = direct(daemon)
    daemon.script("/v1/health", Script(status=503, body=b"  warming up \n"), Script(status=401, body=b""))
    with pytest.raises(zezoruzi.RetryableError, match=r"^GET /v1/health -> 503: warming up$") as raised:
        s.health()
    assert raised.value.wire_kind == "NotBootstrapped"
    with pytest.raises(zezoruzi.CredentialsError, match=r"^GET /v1/health -> 401$"):
        s.health()


def test_health_fills_defaults_and_tells_null_from_absent(daemon):
    s = direct(daemon)
    h = s.health()
    assert (h.busy, h.execs, h.hooks, h.hooks_dropped, h.identity_steps, h.image_env_keys) == (
        False, 0, [], 0, [], None)
    assert (h.available_bytes, h.reserve_bytes, h.under_pressure) == (None, None, None)
    daemon.health = health_record(disk={"available_bytes": 0, "reserve_bytes": 0, "under_pressure": False},
                                  image_env_keys=None, unknown={"x": [1]}, busy=True, execs=3)
    h = s.health()
    assert (h.available_bytes, h.reserve_bytes, h.under_pressure, h.image_env_keys) == (0, 0, False, None)
    assert repr(h) == 'Health(version="0.9.0-fake", bootstrapped=true, identity_degraded=false, busy=true, execs=3)'


@pytest.mark.parametrize("body", [
    health_body(execs=-1), health_body(execs=1.5), health_body(hooks=None), health_body(busy=None),
    health_body(identity_steps=None), health_body(disk={}), health_body() + b" trailing",
    b'{"version":"1","bootstrapped":true,"identity_degraded":false}',
])
def test_unreadable_health_is_a_protocol_error(daemon, body):
    daemon.script("/v1/health", Script(status=200, body=body))
    with pytest.raises(zezoruzi.ProtocolError) as raised:
        direct(daemon).health()
    assert raised.value.wire_kind == "ProtocolError"
    assert str(raised.value).startswith("GET /v1/health answered a body this client cannot read: ")
    assert str(raised.value).endswith("; check /v1/schema for the daemon's protocol version")


def test_nested_records_are_fresh_copies_with_their_reprs(daemon):
    daemon.health = health_record(
        hooks=[{"hook": "ready", "fired_at": 17},
               {"hook": "run", "fired_at": 18, "handler": {"exit_code": 0, "signal": None, "duration_ms": 5,
                                                           "error": "not \"executable\""}}],
        identity_steps=[{"name": "machine-id", "outcome": "repaired"}])
    h = direct(daemon).health()
    first, second = h.hooks, h.hooks
    assert first is not second and first[0] is not second[0]
    first.append(None)
    assert len(h.hooks) == 2
    assert repr(h.hooks[0]) == 'HookObservation(hook="ready", fired_at=17, handler=None)'
    assert repr(h.hooks[1].handler) == ('HandlerOutcome(exit_code=Some(0), signal=None, timed_out=false, '
                                        'duration_ms=5, error=Some("not \\"executable\\""))')
    assert h.hooks[1].handler is not h.hooks[1].handler
    assert repr(h.identity_steps[0]) == 'IdentityStep(name="machine-id", outcome="repaired", error=None)'


@pytest.mark.parametrize("handler, succeeded", [
    ({"exit_code": 0, "duration_ms": 1}, True),
    ({"exit_code": 0, "signal": 9, "duration_ms": 1}, True),
    ({"exit_code": 0, "timed_out": True, "duration_ms": 1}, False),
    ({"exit_code": 0, "error": "not executable", "duration_ms": 1}, False),
    ({"duration_ms": 1}, False),
    ({"exit_code": 2, "duration_ms": 1}, False),
])
def test_handler_outcome_succeeded(daemon, handler, succeeded):
    daemon.health = health_record(hooks=[{"hook": "run", "fired_at": 1, "handler": handler}])
    assert direct(daemon).health().hooks[0].handler.succeeded is succeeded


def test_procs_lists_real_groups_with_live_pids(daemon):
    s = direct(daemon)
    assert s.procs() == []
    background = daemon.start_group(["sh", "-c", "sleep 30 & exit 0"], "x-bg")
    running = daemon.start_group(["sleep", "30"], "x-run")
    background.popen.wait()
    time.sleep(0.1)
    by_id = {g.exec_id: g for g in s.procs()}
    assert by_id["x-bg"].child_exited and len(by_id["x-bg"].pids) == 1
    assert not by_id["x-run"].child_exited and by_id["x-run"].pids == [running.popen.pid]
    assert by_id["x-run"].pgid == running.popen.pid and by_id["x-run"].reap is False
    assert by_id["x-run"].pids is not by_id["x-run"].pids
    assert repr(by_id["x-run"]) == (f'ProcGroup(exec_id="x-run", pgid=Some({running.popen.pid}), '
                                    f'child_exited=false, reap=false, pids=[{running.popen.pid}])')
    daemon.script("/v1/procs", Script(status=200, body=b'{"procs":[{"exec_id":"x","pgid":null,"started_at":1,'
                                                       b'"child_exited":true,"reap":true,"pids":[]}]}'))
    (reaped,) = asyncio.run(s.procs_async())
    assert repr(reaped) == 'ProcGroup(exec_id="x", pgid=None, child_exited=true, reap=true, pids=[])'


# ---- deadlines ---------------------------------------------------------------------------------

def test_a_stall_before_the_head_fails_at_the_request_timeout(control_plane, daemon, proxied_vm):
    s = attach(daemon, proxied_vm, request_timeout=0.5)
    daemon.script("/v1/procs", Script(status=200, body=b'{"procs":[]}', stall_before_head=3))
    start = time.monotonic()
    with pytest.raises(zezoruzi.RetryableError) as raised:
        s.procs()
    assert time.monotonic() - start < 2.5
    assert raised.value.wire_kind == "Transport"
    assert str(raised.value).startswith("GET /v1/procs ")


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
def test_a_stall_with_the_token_at_hand_fails_with_the_roads_own_timeout(control_plane, daemon, proxied_vm, awaited):
    # With the token cached, the request goes without a timer of the road's own; its lapse must
    # still read exactly as the road's, without a cause, and come at the deadline.
    s = attach(daemon, proxied_vm, request_timeout=0.5)
    s.health()
    daemon.script("/v1/procs", Script(status=200, body=b'{"procs":[]}', stall_before_head=3))
    start = time.monotonic()
    with pytest.raises(zezoruzi.RetryableError) as raised:
        asyncio.run(s.procs_async()) if awaited else s.procs()
    assert 0.45 < time.monotonic() - start < 2.5
    assert str(raised.value) == "GET /v1/procs exceeded its request timeout (including proxy authentication)"
    assert raised.value.wire_kind == "Transport" and raised.value.__cause__ is None


def test_a_mint_held_behind_a_slow_one_fails_at_its_own_deadline(control_plane, daemon, proxied_vm):
    control_plane.script("CreateZizorirAuthToken", delay(3.0))
    s = attach(daemon, proxied_vm, request_timeout=0.6)
    errors = []

    def call(op):
        try:
            op()
        except zezoruzi.RetryableError as e:
            errors.append(str(e))

    start = time.monotonic()
    threads = [threading.Thread(target=call, args=(s.procs,)), threading.Thread(target=call, args=(s.health,))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - start < 2.5
    assert sorted(errors) == [
        "GET /v1/health exceeded its request timeout (including proxy authentication)",
        "GET /v1/procs exceeded its request timeout (including proxy authentication)"]


def test_attach_refusals(control_plane):
    with pytest.raises(zezoruzi.InvalidArgError, match="^request timeout must be positive$"):
        zezoruzi.Session.attach(REGION, VM_ID, "e", "t", request_timeout=0)
    for bad in (-1.0, math.nan):
        with pytest.raises(zezoruzi.InvalidArgError, match="seconds is not a duration"):
            zezoruzi.Session.attach(REGION, VM_ID, "e", "t", request_timeout=bad)
    with pytest.raises(zezoruzi.InvalidArgError, match=r"^port is 0, under the PortNumber minimum of 1"):
        zezoruzi.Session.attach(REGION, VM_ID, "e", "t", port=0)
    with pytest.raises(TypeError):
        zezoruzi.Session.attach("us-east-1", VM_ID, "e", "t")
    assert control_plane.calls() == []
    # A client that cannot be built is reported before the port.
    with pytest.raises(zezoruzi.InvalidArgError) as raised:
        zezoruzi.Session.attach(zezoruzi.Region.unlisted("not a host"), VM_ID, "e", "t", port=0)
    assert "port is 0" not in str(raised.value) and '"not a host"' in str(raised.value)


def test_attach_async_builds_the_same_session_and_raises_type_errors_at_the_await(control_plane, daemon,
                                                                                  proxied_vm):
    async def main():
        s = await zezoruzi.Session.attach_async(REGION, VM_ID, proxied_vm.endpoint, daemon.agent_token, port=9000)
        assert s.proxy_mint_count == 0
        assert (await s.health_async()).bootstrapped
        pending = zezoruzi.Session.attach_async(REGION, VM_ID, "e", "t", request_timeout="soon")
        with pytest.raises(TypeError):
            await pending
        return s.proxy_mint_count

    assert asyncio.run(main()) == 1


# ---- bootstrap wait ----------------------------------------------------------------------------

def test_wait_until_ready_waits_for_a_late_bootstrap(daemon):
    daemon.unbootstrapped_probes = 1
    h = direct(daemon).wait_until_ready(timeout=30)
    assert h.bootstrapped
    assert len(daemon.received("/v1/health")) == 2


def test_wait_until_ready_rides_out_dropped_connections(daemon):
    daemon.script("/v1/health", Script(close=True), Script(close=True))
    assert direct(daemon).wait_until_ready().bootstrapped
    assert len(daemon.received("/v1/health")) == 3


def test_wait_until_ready_times_out_naming_whole_seconds_and_the_last_error(daemon):
    daemon.script("/v1/health", *[Script(status=503, body=b"booting")] * 5)
    with pytest.raises(zezoruzi.TimeoutError) as raised:
        direct(daemon).wait_until_ready(timeout=2.5)
    assert str(raised.value) == ("the daemon was not bootstrapped within 2s "
                                 "(last error: GET /v1/health -> 503: booting)")
    assert len(daemon.received("/v1/health")) == 3


@pytest.mark.parametrize("status, error", [(401, zezoruzi.CredentialsError), (507, zezoruzi.PlatformError)])
def test_wait_until_ready_ends_at_once_on_a_fatal_answer(daemon, status, error):
    daemon.script("/v1/health", Script(status=status, body=b"no"))
    # Made before the clock starts: loading the trust store alone can take seconds under a sanitizer.
    session = direct(daemon)
    start = time.monotonic()
    with pytest.raises(error):
        session.wait_until_ready(timeout=30)
    assert time.monotonic() - start < 1.5
    assert len(daemon.received("/v1/health")) == 1


def test_wait_until_ready_with_zero_probes_once(daemon):
    daemon.unbootstrapped_probes = 1
    with pytest.raises(zezoruzi.TimeoutError, match=r"^the daemon was not bootstrapped within 0s$"):
        direct(daemon).wait_until_ready(timeout=0)
    assert len(daemon.received("/v1/health")) == 1
    assert direct(daemon).wait_until_ready(0).bootstrapped


def test_wait_until_ready_arguments(daemon):
    s = direct(daemon)
    with pytest.raises(TypeError):
        s.wait_until_ready(None)
    with pytest.raises(zezoruzi.InvalidArgError, match="seconds is not a duration"):
        s.wait_until_ready(-1)
    assert daemon.requests == []


def test_cancelling_the_twin_stops_probing(daemon):
    daemon.unbootstrapped_probes = 1000

    async def main():
        task = asyncio.ensure_future(direct(daemon).wait_until_ready_async(timeout=60))
        await asyncio.sleep(0.5)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    probes = len(daemon.received("/v1/health"))
    time.sleep(2.5)
    assert len(daemon.received("/v1/health")) == probes


def test_the_proxy_admits_only_fresh_tokens_of_this_vm_for_the_named_port(control_plane, daemon, proxied_vm):
    unproxied = zezoruzi.Session.direct(proxied_vm.endpoint, daemon.agent_token)
    with pytest.raises(zezoruzi.ProtocolError, match=r"^GET /v1/procs -> 403"):
        unproxied.procs()
    s = attach(daemon, proxied_vm)
    s.procs()
    (token,) = control_plane.state.minted
    control_plane.state.minted[token].expires_at = 0
    with pytest.raises(zezoruzi.ProtocolError, match=r"^GET /v1/procs -> 403"):
        s.procs()
    assert proxied_vm.refusals == 2
    assert [r.path for r in daemon.requests] == ["/v1/procs"]
