"""S3 PutObject and STS GetCallerIdentity against moto's server, and the names refused before any
request is sent."""

import pytest
from fakes.fixtures import botocore_client

ZIP = b"PK\x03\x04" + bytes(range(256)) * 8


@pytest.fixture
def s3(moto):
    return botocore_client("s3", moto)


@pytest.mark.parametrize("bucket", ["zz-artifacts", "zz.artifacts.dotted"])
def test_put_object_stores_the_body(kit, moto, s3, bucket):
    s3.create_bucket(Bucket=bucket)
    key = "builds/a b/c+d=é.zip"
    assert kit.s3_put("us-east-1", bucket, key, ZIP) is None
    stored = s3.get_object(Bucket=bucket, Key=key)
    assert stored["Body"].read() == ZIP
    assert stored["ContentType"] == "application/zip"


def test_put_object_into_a_missing_bucket_is_a_precondition(kit, moto):
    with pytest.raises(kit.PreconditionError) as info:
        kit.s3_put("us-east-1", "zz-no-such-bucket", "k.zip", ZIP)
    assert str(info.value).startswith(
        "PutObject s3://zz-no-such-bucket/k.zip failed with HTTP 404: NoSuchBucket: ")
    assert str(info.value).endswith(". The bucket does not exist in this account and region.")


def test_caller_identity_reads_the_account(kit, moto):
    assert kit.sts_identity("us-east-1") == "123456789012"


@pytest.mark.parametrize("bucket", ["Bad_Bucket", "ab", "evil.com/x?y", "192.168.1.1", "a..b", "-lead"])
def test_a_bucket_name_outside_the_rules_is_refused_before_anything_is_sent(kit, control_plane, monkeypatch, bucket):
    # Any request would land at the recording fake.
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", control_plane.url)
    with pytest.raises(kit.InvalidArgError) as info:
        kit.s3_put("us-east-1", bucket, "k.zip", ZIP)
    assert str(info.value).startswith('the bucket name "')
    assert '" breaks the S3 bucket naming rules: ' in str(info.value)
    assert control_plane.calls() == []


@pytest.mark.parametrize("region", ["evil.example", "us-east-1/x", ""])
def test_a_region_that_is_not_a_host_label_is_refused_for_s3_and_sts(kit, control_plane, monkeypatch, region):
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", control_plane.url)
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", control_plane.url)
    with pytest.raises(kit.InvalidArgError):
        kit.sts_identity(region)
    with pytest.raises(kit.InvalidArgError):
        kit.s3_put(region, "zz-artifacts", "k.zip", ZIP)
    assert control_plane.calls() == []


def test_s3_signatures_pass_botocore_check(kit, control_plane, monkeypatch):
    # The recording fake checks the S3 signature (single encoding, payload hash) like any other.
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", control_plane.url)
    control_plane.signing_names.add("s3")
    with pytest.raises(kit.PreconditionError):  # the fake has no S3 operations: 404, read as a missing bucket
        kit.s3_put("us-east-1", "zz-artifacts", "a b/c.zip", ZIP)
    received = control_plane.calls()
    assert len(received) == 1
    assert received[0].signature_ok, received[0].signature_reason
    assert received[0].raw_path == "/zz-artifacts/a%20b/c.zip"
    assert received[0].headers["x-amz-content-sha256"] != "UNSIGNED-PAYLOAD"


def test_sts_signatures_pass_botocore_check(kit, control_plane, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", control_plane.url)
    control_plane.signing_names.add("sts")
    with pytest.raises(kit.PreconditionError):
        kit.sts_identity("us-east-1")
    received = control_plane.calls()
    assert len(received) == 1
    assert received[0].signature_ok, received[0].signature_reason
    assert received[0].body == b"Action=GetCallerIdentity&Version=2011-06-15"
