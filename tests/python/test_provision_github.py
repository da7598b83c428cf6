"""provision_ridivo against a local GitHub reached through a loopback CONNECT proxy: bundle sources,
fallbacks, refusals, the token, redirects, caps and cut bodies, blocking and awaited."""

from __future__ import annotations

import json
import os
import shutil

import pytest
import zezoruzi

from fakes.release_server import API_HOST, DOWNLOAD_HOST, WEB_HOST, Action, status
from provision_kit import SHARED, TAG, elf, entry_dir, record_text, report, serve_checksummed, sha256

MODES = ["blocking", "awaited"]
ASSET_URL = f"https://github.com/zezoruzi/zezoruzi-ridivo/releases/download/{TAG}"
IDENTITY = f"https://github.com/zezoruzi/zezoruzi-ridivo/.github/workflows/release.yml@refs/tags/{TAG}"
MiB = 1 << 20


@pytest.fixture(autouse=True)
def github(release_env):
    """Nothing leaves loopback: HTTPS_PROXY names the stand-in proxy, SSL_CERT_FILE its CA."""
    return release_env


@pytest.fixture
def state(tmp_path):
    return tmp_path / "state"


def failure(mode: str) -> str:
    with pytest.raises(zezoruzi.PreconditionError) as e:
        report(mode)
    return str(e.value)


def assert_nothing_cached(state) -> None:
    d = entry_dir(state)
    assert not d.exists() or os.listdir(d) == []


@pytest.mark.parametrize("mode", MODES)
def test_unreachable_bundle_sources_install_checksum(mode, github, release_proxy, state):
    binary = elf(size=3 * MiB + 7)
    serve_checksummed(github, binary)
    got = report(mode)
    assert (got.source, got.verification, got.version) == ("fetched", "checksum", "1.1.1")
    assert got.data == binary and got.sha256 == sha256(binary)
    assert repr(got) == (f'ProvisionedRidivo(source="fetched", version="1.1.1", verification="checksum", '
                         f'path="{entry_dir(state) / "ridivo"}", size={len(binary)})')
    d = entry_dir(state)
    assert sorted(os.listdir(d)) == ["ridivo", "ridivo.verified.json"]
    assert (d / "ridivo.verified.json").read_text() == record_text(binary)
    assert set(release_proxy.targets) <= {f"{h}:443" for h in (WEB_HOST, API_HOST, DOWNLOAD_HOST)}
    assert release_proxy.refused == []
    # The next call is a cache hit and asks nothing.
    before = len(github.seen())
    assert report(mode).source == "cache"
    assert len(github.seen()) == before


@pytest.mark.parametrize("mode", MODES)
def test_asset_404_fails_closed(mode, github, state):
    message = failure(mode)
    assert message.startswith(f"could not provision the ridivo daemon binary for {TAG}: could not download ridivo "
                              f"{TAG} from zezoruzi/zezoruzi-ridivo: GET {ASSET_URL}/ridivo: HTTP 404\n  - manual")
    assert_nothing_cached(state)


@pytest.mark.parametrize("mode", MODES)
def test_empty_attestation_list_fails_closed_without_the_checksums(mode, github, state):
    binary = elf()
    github.publish(TAG, {"ridivo": binary, "SHA256SUMS": f"{sha256(binary)}  ridivo\n".encode()})
    github.attest(sha256(binary), [])
    message = failure(mode)
    assert (f"release {TAG} publishes no attestation for the ridivo it served (the ridivo.sigstore.json asset: GET "
            f"{ASSET_URL}/ridivo.sigstore.json: HTTP 404; the attestations API: no attestation for the digest). "
            "Every release that ships ridivo also publishes its attestation, so SHA256SUMS was not consulted") in message
    assert not any(r.path.endswith("SHA256SUMS") for r in github.seen())
    assert_nothing_cached(state)


def _bundle(name: str) -> bytes:
    return (SHARED / name).read_bytes()


@pytest.mark.parametrize("mode", MODES)
def test_real_bundle_of_another_workflow_fails_on_identity(mode, github, state):
    artifact = (SHARED / "sigstore-js-2.1.0.tgz").read_bytes()
    github.publish(TAG, {"ridivo": artifact, "ridivo.sigstore.json": _bundle("sigstore-js-2.1.0-bundle.json")})
    message = failure(mode)
    assert f"the attestation for ridivo {TAG} did not verify: identity mismatch: expected {IDENTITY}, got " in message
    assert "The bytes were discarded; do not retry with verification off." in message
    assert not any(r.host == API_HOST for r in github.seen())
    assert_nothing_cached(state)


@pytest.mark.parametrize("mode", MODES)
def test_every_listed_bundle_failing_joins_their_texts(mode, github, state):
    artifact = (SHARED / "sigstore-js-2.1.0.tgz").read_bytes()
    github.publish(TAG, {"ridivo": artifact})
    bundles = [json.loads(_bundle("sigstore-js-2.1.0-bundle.json")),
               json.loads(_bundle("sigstoreBundle-invalid-signature.json"))]
    github.attest(sha256(artifact), [{"bundle": b} for b in bundles] + [{"bundle_url": "elsewhere"}])
    message = failure(mode)
    head = f"the attestation for ridivo {TAG} did not verify: identity mismatch: expected {IDENTITY}, got "
    assert head in message
    joined = message.split(head, 1)[1].split(". The bytes were discarded")[0]
    assert "; " in joined and joined.split("; ", 1)[1]  # the second bundle's own refusal follows
    assert_nothing_cached(state)


@pytest.mark.parametrize("token, authorization", [(None, None), ("", None), ("ghs_secret", "Bearer ghs_secret")])
@pytest.mark.parametrize("code", [403, 429])
@pytest.mark.parametrize("mode", MODES)
def test_rate_limit_hint_only_without_a_token(mode, code, token, authorization, github, monkeypatch):
    """An empty GITHUB_TOKEN is no token: no bare "Bearer" is sent, and the hint to set one is given."""
    binary = elf()
    github.publish(TAG, {"ridivo": binary})
    github.asset_script(TAG, "ridivo.sigstore.json", status(500))
    github.api_script(status(code))
    if token is not None:
        monkeypatch.setenv("GITHUB_TOKEN", token)
    hint = "(the unauthenticated rate limit; set GITHUB_TOKEN to raise it)"
    message = failure(mode)
    assert (f"HTTP {code} {hint}" in message) == (authorization is None)
    # Unreachable: the checksum list was asked for, and was missing too.
    assert f"nor the release's SHA256SUMS (GET {ASSET_URL}/SHA256SUMS: HTTP 404)" in message
    assert github.seen(API_HOST)[-1].headers.get("Authorization") == authorization


def test_a_404_from_either_source_settles_it(github):
    """The bundle asset missing and the API rate-limited: not published (no checksum fallback)."""
    binary = elf()
    github.publish(TAG, {"ridivo": binary, "SHA256SUMS": f"{sha256(binary)}  ridivo\n".encode()})
    github.api_script(status(429))
    with pytest.raises(zezoruzi.PreconditionError) as e:
        zezoruzi.provision_ridivo()
    assert "publishes no attestation for the ridivo it served (the ridivo.sigstore.json asset: GET " in str(e.value)
    assert "HTTP 429 (the unauthenticated rate limit; set GITHUB_TOKEN to raise it))" in str(e.value)
    assert not any(r.path.endswith("SHA256SUMS") for r in github.seen())


@pytest.mark.parametrize("mode", MODES)
def test_token_goes_to_the_api_only(mode, github, monkeypatch):
    monkeypatch.setenv("GITHUB_TOKEN", "ghs_secret")
    binary = elf()
    serve_checksummed(github, binary)
    assert report(mode).verification == "checksum"
    api = github.seen(API_HOST)
    assert api and all(r.headers.get("Authorization") == "Bearer ghs_secret" for r in api)
    assert all(r.headers.get("Accept") == "application/vnd.github+json" for r in api)
    assert all(r.headers.get("X-GitHub-Api-Version") == "2022-11-28" for r in api)
    others = [r for r in github.seen() if r.host != API_HOST]
    assert {r.host for r in others} == {WEB_HOST, DOWNLOAD_HOST}
    assert all("Authorization" not in r.headers and "Accept" not in r.headers for r in others)
    assert all(r.headers.get("User-Agent") == "zezoruzi-provisioning/1.1.1" for r in github.seen())


def test_authorization_is_not_carried_across_a_redirect(github, monkeypatch):
    """The attestations API redirecting elsewhere: the token stays with the API's origin."""
    monkeypatch.setenv("GITHUB_TOKEN", "ghs_secret")
    binary = elf()
    github.publish(TAG, {"ridivo": binary})
    github.asset_script(TAG, "ridivo.sigstore.json", status(404))
    github.api_script(Action(redirect=f"https://{DOWNLOAD_HOST}/assets/{TAG}/listing"))
    github.publish(TAG, {"listing": json.dumps({"attestations": []}).encode()})
    with pytest.raises(zezoruzi.PreconditionError):
        zezoruzi.provision_ridivo()
    listing = [r for r in github.seen(DOWNLOAD_HOST) if r.path.endswith("/listing")]
    assert listing and "Authorization" not in listing[0].headers


@pytest.mark.parametrize("mode", MODES)
def test_redirects_https_only_and_bounded(mode, github):
    binary = elf()
    serve_checksummed(github, binary)
    github.asset_script(TAG, "ridivo", Action(redirect=f"http://{DOWNLOAD_HOST}/assets/{TAG}/ridivo"))
    message = failure(mode)
    assert (f"could not download ridivo {TAG} from zezoruzi/zezoruzi-ridivo: GET {ASSET_URL}/ridivo: the redirect "
            f"to http://{DOWNLOAD_HOST}/assets/{TAG}/ridivo is not HTTPS") in message
    github.asset_script(TAG, "ridivo", Action(redirect=f"{ASSET_URL}/ridivo"))
    assert f"GET {ASSET_URL}/ridivo: more than 10 redirects" in failure(mode)
    # A reference relative to the redirecting address is resolved against it.
    github.asset_script(TAG, "ridivo", Action(redirect=f"//{DOWNLOAD_HOST}/assets/{TAG}/ridivo?x=1#frag"))
    assert report(mode).data == binary


def _at_cap_then_over(github, state, name: str, at_cap: bytes, chunked: bool) -> str:
    """Serves `name` at exactly its cap (the fetch installs), then one byte over (it fails): the text."""
    github.publish(TAG, {name: at_cap})
    github.asset_script(TAG, name, Action(chunked=chunked))
    assert zezoruzi.provision_ridivo_report().source == "fetched"
    shutil.rmtree(entry_dir(state))
    github.publish(TAG, {name: at_cap + b"#"})
    with pytest.raises(zezoruzi.PreconditionError) as e:
        zezoruzi.provision_ridivo()
    assert_nothing_cached(state)
    return str(e.value)


@pytest.mark.parametrize("chunked", [False, True])
def test_checksum_list_cap(chunked, github, state):
    binary = elf()
    serve_checksummed(github, binary)
    line = f"{sha256(binary)}  ridivo\n".encode()
    message = _at_cap_then_over(github, state, "SHA256SUMS", line + b"#" * (MiB - len(line)), chunked)
    assert f"nor the release's SHA256SUMS (GET {ASSET_URL}/SHA256SUMS: the body is over 1048576 bytes)" in message


@pytest.mark.parametrize("chunked", [False, True])
def test_asset_cap(chunked, github, state):
    at_cap = elf(size=64 * MiB)
    serve_checksummed(github, at_cap)
    message = _at_cap_then_over(github, state, "ridivo", at_cap, chunked)
    assert f"GET {ASSET_URL}/ridivo: the body is over 67108864 bytes" in message


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("mode", MODES)
def test_cut_bodies_cache_nothing(mode, chunked, github, state):
    binary = elf(size=2 * MiB)
    serve_checksummed(github, binary)
    github.asset_script(TAG, "ridivo", Action(cut=MiB + 3, chunked=chunked))
    message = failure(mode)
    assert f"could not download ridivo {TAG} from zezoruzi/zezoruzi-ridivo: GET {ASSET_URL}/ridivo: " in message
    assert_nothing_cached(state)


def test_the_proxy_carries_only_the_three_hosts(github, release_proxy):
    serve_checksummed(github, elf())
    zezoruzi.provision_ridivo()
    assert release_proxy.targets and release_proxy.refused == []
    assert {t.split(":")[0] for t in release_proxy.targets} == {WEB_HOST, API_HOST, DOWNLOAD_HOST}
