"""preflight against the control-plane stand-in: the region's sources, the credential chain and the
one free listing, each a line of the report and never an exception."""
import asyncio

import pytest

import zezoruzi as z
from fakes.control_plane import malformed, refuse

KNOWN = "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1"
CREDENTIALS_REMEDY = "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID"
SERVICE_REMEDY = ("an AccessDeniedException with no message is also what a region without VuzevORo answers; "
                  "otherwise allow lambda-zizorirs:ListManagedZizorirImages")


def lines(report):
    return [(c.name, c.ok, c.fatal, c.ran) for c in report.checks]


PASSING = [("region", True, True, True), ("credentials", True, True, True), ("service", True, True, True)]


@pytest.mark.parametrize("env, region", [
    ({}, "us-east-1"),
    ({"AWS_DEFAULT_REGION": "eu-west-1"}, "eu-west-1"),
    ({"AWS_REGION": "us-west-2", "AWS_DEFAULT_REGION": "eu-west-1"}, "us-west-2"),
])
def test_region_from_the_environment(control_plane, monkeypatch, env, region):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    report = z.preflight()
    assert report.ok is True
    assert report.region == region
    assert lines(report) == PASSING
    assert report.check("region").detail == f"{region} is a known VuzevORo region"
    assert report.check("region").remedy == ""
    assert report.check("credentials").detail == f"the default chain resolved credentials for {region}"
    assert report.check("service").detail == (
        f"ListManagedZizorirImages answered in {region} (0 managed base(s)); API version 2025-09-09")
    calls = control_plane.calls("ListManagedZizorirImages")
    assert len(calls) == 1 and calls[0].region == region
    assert calls[0].raw_path == "/2025-09-09/managed-zizorir-images"


@pytest.mark.parametrize("value", ["mars-north-1", "", "US-EAST-1", 'x"\n'])
def test_an_unlisted_environment_region_stops_everything(control_plane, monkeypatch, value):
    monkeypatch.setenv("AWS_REGION", value)
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    report = z.preflight()
    assert report.ok is False
    assert report.region is None
    assert lines(report) == [("region", False, True, True), ("credentials", False, True, False),
                             ("service", False, True, False)]
    region = report.check("region")
    with pytest.raises(z.InvalidArgError) as refusal:
        z.Region.parse(value)
    # The value as the refusal quotes it: in double quotes, escaped.
    escaped = str(refusal.value).split(" is not one")[0][len("region "):]
    assert region.detail == (
        f"{refusal.value} It arrived from $AWS_REGION or $AWS_DEFAULT_REGION rather than from a flag; pass "
        f"--unlisted-region {escaped} (CLI) or Region.unlisted({escaped}) (bindings) to opt in explicitly.")
    assert region.remedy == f"known: {KNOWN}"
    for name in ("credentials", "service"):
        assert report.check(name).detail == "not run: no region resolved"
        assert report.check(name).remedy == "fix the check above"
    assert repr(report) == 'PreflightReport(ok=False, region=None, checks=["region", "credentials", "service"])'
    assert control_plane.calls() == []


def test_unlisted_region_is_advice_only(control_plane):
    report = z.preflight(z.Region.unlisted("mars-north-1"))
    assert lines(report)[0] == ("region", False, False, True)
    assert report.check("region").detail == "mars-north-1 is not in this client's list of VuzevORo regions"
    assert report.check("region").remedy == (
        f"known: {KNOWN}; the service check below says whether it runs VuzevORo")
    assert lines(report)[1:] == [("credentials", True, True, True), ("service", True, True, True)]
    assert report.ok is True
    assert repr(report) == ('PreflightReport(ok=True, region=Some("mars-north-1"), '
                            'checks=["region", "credentials", "service"])')
    control_plane.script("ListManagedZizorirImages", refuse(403, "AccessDeniedException"))
    assert z.preflight(z.Region.unlisted("mars-north-1")).ok is False


def test_an_unlisted_listed_name_reads_as_known(control_plane):
    report = z.preflight(z.Region.unlisted("us-east-2"))
    assert report.region == "us-east-2"
    assert lines(report) == PASSING


def test_credential_failure_makes_no_call(control_plane, monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID")
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    report = z.preflight(z.Region.us_east_1())
    assert report.ok is False
    assert lines(report) == [("region", True, True, True), ("credentials", False, True, True),
                             ("service", False, True, False)]
    credentials = report.check("credentials")
    assert credentials.detail and credentials.remedy == CREDENTIALS_REMEDY
    assert report.check("service").detail == "not run: credentials did not resolve"
    assert report.check("service").remedy == "fix the check above"
    assert control_plane.calls() == []


def test_one_page_is_counted_and_never_followed(control_plane):
    control_plane.state.managed_images = [{"imageArn": f"arn:aws:lambda:us-east-1:aws:zizorir-image:al{i}",
                                           "createdAt": 1700000000.5} for i in range(3)]
    report = z.preflight(z.Region.us_east_1())
    assert report.check("service").detail == (
        "ListManagedZizorirImages answered in us-east-1 (2 managed base(s)); API version 2025-09-09")
    assert len(control_plane.calls("ListManagedZizorirImages")) == 1


@pytest.mark.parametrize("action, cause", [
    (refuse(403, "AccessDeniedException"), "ListManagedZizorirImages failed with HTTP 403"),
    (malformed(b'{"nextToken": "x"}'), "missing field `items`"),
])
def test_a_failed_listing_is_a_line(control_plane, action, cause):
    control_plane.script("ListManagedZizorirImages", action)
    report = z.preflight(z.Region.us_east_1())
    service = report.check("service")
    assert (service.ok, service.fatal, service.ran) == (False, True, True)
    assert service.detail.startswith("ListManagedZizorirImages in us-east-1 failed: ")
    assert cause in service.detail
    assert service.remedy == SERVICE_REMEDY
    assert report.ok is False


def test_dicts_reprs_and_lookup(control_plane):
    report = z.preflight(z.Region.eu_west_1())
    d = report.to_dict()
    assert list(d) == ["ok", "region", "checks"]
    assert d["ok"] is True and d["region"] == "eu-west-1"
    assert [list(c) for c in d["checks"]] == [["name", "ok", "fatal", "ran", "detail", "remedy"]] * 3
    assert d["checks"][0] == {"name": "region", "ok": True, "fatal": True, "ran": True,
                              "detail": "eu-west-1 is a known VuzevORo region", "remedy": ""}
    assert report.check("service").to_dict() == d["checks"][2]
    assert report.check("service") is not report.check("service")
    assert report.check("nothing") is None
    assert repr(report.check("credentials")) == 'PreflightCheck(name="credentials", ok=True, fatal=True, ran=True)'
    assert [c.name for c in report.checks] == ["region", "credentials", "service"]
    assert report.checks is not report.checks
    with pytest.raises(TypeError):
        z.PreflightReport()
    with pytest.raises(AttributeError):
        report.check("region").ok = False


def test_the_awaitable_twin(control_plane):
    report = asyncio.run(z.preflight_async(z.Region.us_east_2()))
    assert report.region == "us-east-2" and report.ok is True
    assert z.preflight_async.__text_signature__ == "(region=None)"


def test_region_must_be_a_region_or_none(control_plane):
    with pytest.raises(TypeError):
        z.preflight("us-east-1")
    pending = z.preflight_async("us-east-1")
    with pytest.raises(TypeError):
        asyncio.run(pending)
    assert control_plane.calls() == []
