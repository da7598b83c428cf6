"""The signed control transport end to end: the client's own settings, SigV4 checked by the fake with
botocore, refusals as exceptions, retries, credentials per attempt, and bad inputs refused early."""

import datetime as dt
import json

import pytest
from fakes.control_plane import delay, malformed, refuse, throttle
from fakes.credential_sources import ContainerCredentialsFake, Served
from fakes.fixtures import SESSION_KEY, use_keys
from fakes.sigv4_check import KnownKey
from refusal_texts import CONFLICT, DENIED, DENIED_NULL, FAULT, NOT_FOUND, QUOTA, UNMODELED
from signed_aws_helpers import call, closed_port


@pytest.mark.parametrize("keys", ["long-term", "session"])
@pytest.mark.parametrize("method", ["GET", "POST", "PATCH", "DELETE"])
def test_signed_calls_pass_botocore_check(kit, control_plane, monkeypatch, method, keys):
    if keys == "session":
        use_keys(monkeypatch, SESSION_KEY)
    body = None if method in ("GET", "DELETE") else json.dumps({"name": "a b", "n": 1})
    # Already-encoded segments ("%2F", "%20", "%C3%A9") are encoded again in the canonical request.
    path = "/probe/2025-09-09/vuzevoro/a%2Fb%20c/%C3%A9~x.y_z?nextToken=p%2B1%3D&imageVersion=2"
    status, error_type, answer = call(kit, method, path, body, region="eu-west-1")
    received = control_plane.calls("Probe")[-1]
    assert received.signature_ok, received.signature_reason
    assert (status, error_type) == (200, None)
    assert json.loads(answer) == {"method": method, "path": path, "body": body or ""}
    assert received.headers["content-type"] == "application/json"
    assert received.region == "eu-west-1"
    assert ("x-amz-security-token" in received.headers) == (keys == "session")


def test_the_fake_refuses_a_signature_made_with_another_secret(kit, control_plane):
    control_plane.keys["AKIDZZFAKE000000001"] = KnownKey("not the secret the client holds")
    try:
        status, error_type, answer = call(kit, "GET", "/probe/x")
    finally:
        control_plane.keys.clear()
        from fakes.control_plane import DEFAULT_KEYS
        control_plane.keys.update(DEFAULT_KEYS)
    assert (status, error_type) == (403, "InvalidSignatureException")
    assert b"signature mismatch" in answer


def test_any_status_is_an_answer_of_one_attempt(kit, control_plane):
    control_plane.script("Probe", refuse(500, "InternalServerException:http://internal/x", "down"))
    status, error_type, answer = call(kit, "GET", "/probe/x")
    assert (status, error_type, json.loads(answer)) == (500, "InternalServerException", {"message": "down"})
    assert len(control_plane.calls()) == 1


@pytest.mark.parametrize(
    "action, exception, text",
    [
        (refuse(400, "ValidationException", " bad name "), "PlatformError",
         "the service said bad name. ValidationException — the service refused a value."),
        (refuse(402), "PlatformError", "the service sent no message. " + QUOTA),
        (refuse(403, "AccessDeniedException", "User: arn:x is not authorized"), "CredentialsError",
         "the service said User: arn:x is not authorized. " + DENIED),
        (refuse(403, body=b'{"message":null}'), "CredentialsError", "the service sent no message. " + DENIED_NULL),
        (refuse(404, "ResourceNotFoundException", "gone"), "PlatformError", "the service said gone. " + NOT_FOUND),
        (refuse(409, None, "busy"), "PlatformError", "the service said busy. " + CONFLICT),
        (refuse(300), "PlatformError", "the service sent no message. " + UNMODELED),
        (refuse(405), "PlatformError", "the service sent no message. " + UNMODELED),
    ],
)
def test_refusals_that_are_not_retried(kit, control_plane, action, exception, text):
    control_plane.script("Probe", action)
    with pytest.raises(getattr(kit, exception)) as info:
        call(kit, "POST", "/probe/x", "{}", retrying=True)
    status = action.status
    assert str(info.value).startswith(f"ProbeCall failed with HTTP {status}: {text}")
    assert len(control_plane.calls()) == 1


@pytest.mark.parametrize("action", [throttle(429), throttle(400), refuse(429), refuse(500), refuse(503, body=b"<html/>")])
def test_retryable_refusals_are_retried(kit, control_plane, action):
    control_plane.script("Probe", action)
    status, _, _ = call(kit, "GET", "/probe/x", retrying=True)
    assert status == 200
    calls = control_plane.calls()
    assert len(calls) == 2
    assert all(c.signature_ok for c in calls)


def test_a_refusal_answered_six_times_ends_with_the_sixth(kit, control_plane):
    control_plane.script("Probe", refuse(503, None, "first"), times=1)
    control_plane.script("Probe", refuse(503), times=4)
    control_plane.script("Probe", refuse(503, None, "sixth"), refuse(200, body=b"{}"))
    with pytest.raises(kit.RetryableError) as info:
        call(kit, "GET", "/probe/x", retrying=True)
    assert str(info.value) == f"ProbeCall failed with HTTP 503: the service said sixth. {FAULT}"
    assert info.value.retryable is True
    assert len(control_plane.calls()) == 6


def test_a_slow_answer_within_the_timeout_is_waited_for(kit, control_plane):
    control_plane.script("Probe", delay(0.3))
    assert call(kit, "GET", "/probe/x")[0] == 200


@pytest.mark.parametrize("expires_in, asked", [(dt.timedelta(hours=1), 1), (dt.timedelta(minutes=2), 2)])
def test_credentials_are_asked_per_attempt_and_served_from_the_cache(kit, control_plane, monkeypatch, expires_in, asked):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    known = control_plane.keys[SESSION_KEY]
    endpoint = ContainerCredentialsFake(Served(SESSION_KEY, known.secret, known.session_token, expires_in)).start()
    try:
        monkeypatch.setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.full_uri)
        control_plane.script("Probe", refuse(503))
        assert call(kit, "GET", "/probe/x", retrying=True)[0] == 200
        calls = control_plane.calls()
        assert len(calls) == 2 and all(c.signature_ok for c in calls)
        assert endpoint.count("credentials") == asked  # credentials close to expiry are fetched again for the retry
    finally:
        endpoint.stop()


def test_no_credentials_builds_but_the_first_call_fails_unretried(kit, control_plane, monkeypatch):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name)
    with pytest.raises(kit.CredentialsError) as info:
        call(kit, "GET", "/probe/x", retrying=True)
    assert str(info.value).startswith("could not resolve credentials for ProbeCall: ")
    assert str(info.value).endswith(". Waiting will not fix this — the identity is wrong or absent.")
    with pytest.raises(kit.CredentialsError) as probe:
        kit.control_credentials("us-east-1")
    assert str(probe.value).startswith("the default credential chain resolved no credentials for us-east-1: ")
    assert str(probe.value).endswith(
        ". It looks at environment variables, the shared config files, SSO, a credential process, then the instance "
        "metadata service.")
    assert control_plane.calls() == []


def test_the_credentials_probe_passes_with_keys(kit, control_plane):
    assert kit.control_credentials("us-east-1") is None
    assert control_plane.calls() == []


def test_a_malformed_credentials_file_is_reported_and_nothing_is_sent(kit, control_plane, monkeypatch, aws_isolated):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name)
    (aws_isolated / ".aws").mkdir()
    (aws_isolated / ".aws" / "credentials").write_text("[default]\naws_access_key_id = AKID\nthis line is not a property\n")
    with pytest.raises(kit.CredentialsError) as info:
        call(kit, "GET", "/probe/x", retrying=True)
    assert str(info.value).startswith("could not resolve credentials for ProbeCall: ")
    assert "credentials" in str(info.value)
    assert control_plane.calls() == []


def test_an_expired_credential_is_refused_and_nothing_is_sent(kit, control_plane, monkeypatch):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name)
    known = control_plane.keys[SESSION_KEY]
    endpoint = ContainerCredentialsFake(Served(SESSION_KEY, known.secret, known.session_token,
                                               -dt.timedelta(minutes=1))).start()
    try:
        monkeypatch.setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.full_uri)
        with pytest.raises(kit.CredentialsError) as info:
            call(kit, "GET", "/probe/x", retrying=True)
    finally:
        endpoint.stop()
    assert str(info.value).startswith("could not resolve credentials for ProbeCall: ")
    assert "expired" in str(info.value)
    assert control_plane.calls() == []


def test_an_unreachable_endpoint_fails_the_attempt_as_retryable(kit, control_plane, monkeypatch):
    url = f"https://127.0.0.1:{closed_port()}"
    monkeypatch.setenv("AWS_ENDPOINT_URL_LAMBDA", url)
    with pytest.raises(kit.RetryableError) as info:
        call(kit, "GET", "/probe/x")
    assert str(info.value).startswith(f"the ProbeCall request to {url}/probe/x did not complete: ")


def test_a_certificate_that_does_not_verify_is_refused_before_any_request(kit, control_plane, monkeypatch):
    monkeypatch.delenv("AWS_CA_BUNDLE")
    with pytest.raises(kit.RetryableError) as info:
        call(kit, "GET", "/probe/x")
    assert str(info.value).startswith(f"the ProbeCall request to {control_plane.url}/probe/x did not complete: ")
    assert "certificate" in str(info.value).lower()
    assert control_plane.calls() == []


def test_an_unloadable_ca_bundle_cannot_build_the_client(kit, control_plane, monkeypatch, tmp_path):
    monkeypatch.setenv("AWS_CA_BUNDLE", str(tmp_path / "missing.pem"))
    with pytest.raises(kit.PreconditionError) as info:
        call(kit, "GET", "/probe/x")
    assert str(info.value).startswith("could not build the HTTP client: ")


def test_a_body_over_the_cap_is_not_read(kit, control_plane):
    control_plane.script("Probe", malformed(b"x" * (16 * 1024 * 1024 + 1)))
    with pytest.raises(kit.RetryableError) as info:
        call(kit, "GET", "/probe/x")
    assert str(info.value).startswith("could not read the ProbeCall response body: ")


@pytest.mark.parametrize("region", ["evil.example/x", "us-east-1.attacker", "", "-a", "a b", "x" * 64])
def test_a_region_that_is_not_a_host_label_is_refused_before_anything(kit, control_plane, region):
    with pytest.raises(kit.InvalidArgError) as info:
        call(kit, "GET", "/probe/x", region=region)
    assert " cannot be part of a host name: " in str(info.value)
    assert control_plane.calls() == []


def test_an_unlisted_region_is_signed_for_its_own_name(kit, control_plane):
    assert call(kit, "GET", "/probe/x", region="mx-central-1")[0] == 200
    assert control_plane.calls()[-1].region == "mx-central-1"
