"""Checks a request's SigV4 signature by signing the same request again with botocore."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Mapping, Optional

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

_AUTH = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/(?P<service>[^/]+)/aws4_request, "
    r"SignedHeaders=(?P<signed>[a-z0-9;\-]+), Signature=(?P<signature>[0-9a-f]{64})$"
)


@dataclass(frozen=True)
class KnownKey:
    secret: str
    session_token: Optional[str] = None


@dataclass
class SignatureCheck:
    ok: bool
    reason: str = ""
    access_key: str = ""
    region: str = ""
    service: str = ""


def check_signature(method: str, url: str, headers: Mapping[str, str], body: bytes,
                    keys: Mapping[str, KnownKey]) -> SignatureCheck:
    """`url` is the absolute URL as the client sent it (path and query still encoded)."""
    lower = {k.lower(): v for k, v in headers.items()}
    auth = lower.get("authorization")
    if auth is None:
        return SignatureCheck(False, "the request carries no Authorization header")
    m = _AUTH.match(auth)
    if m is None:
        return SignatureCheck(False, f"the Authorization header is malformed: {auth!r}")
    key = keys.get(m["key"])
    if key is None:
        return SignatureCheck(False, f"unknown access key {m['key']!r}")
    amz_date = lower.get("x-amz-date")
    if amz_date is None or not amz_date.startswith(m["date"]):
        return SignatureCheck(False, "x-amz-date is missing or disagrees with the credential scope")
    token = lower.get("x-amz-security-token")
    if token != key.session_token:
        return SignatureCheck(False, "the session token is missing or wrong" if key.session_token else
                              "a session token was sent for long-term keys")
    signed = m["signed"].split(";")
    for required in ("host", "x-amz-date"):
        if required not in signed:
            return SignatureCheck(False, f"{required} is not signed")
    if token is not None and "x-amz-security-token" not in signed:
        return SignatureCheck(False, "the session token is not signed")
    signed_headers = {name: lower[name] for name in signed if name in lower}
    if len(signed_headers) != len(signed):
        return SignatureCheck(False, "a signed header is missing from the request")

    request = AWSRequest(method=method, url=url, headers=signed_headers, data=body)
    request.context["timestamp"] = amz_date
    creds = Credentials(m["key"], key.secret, key.session_token)
    signer_class = S3SigV4Auth if m["service"] == "s3" else SigV4Auth
    signer = signer_class(creds, m["service"], m["region"])
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    common = dict(access_key=m["key"], region=m["region"], service=m["service"])
    if expected != m["signature"]:
        return SignatureCheck(False, f"signature mismatch; botocore's canonical request:\n{canonical}", **common)
    return SignatureCheck(True, **common)
