"""pytest fixtures over the local fakes: a signed control plane and moto's S3 and STS.

Every fixture that points the client somewhere also isolates it: a temporary HOME without
config files, static keys of the fake in the environment, instance metadata off, and none of
the caller's AWS settings left over.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator

import pytest

from .control_plane import DEFAULT_KEYS, ControlPlaneFake
from .credential_sources import ContainerCredentialsFake, InstanceMetadataFake, ScriptedSts, Served
from .daemon import DaemonFake
from .endpoint_proxy import EndpointProxyFake

LONG_TERM_KEY = "AKIDZZFAKE000000001"
SESSION_KEY = "ASIAZZFAKE00000002"

# Every variable through which the environment could reach a real account or endpoint.
_CLEARED = [
    "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY", "AWS_SESSION_TOKEN",
    "AWS_ENDPOINT_URL", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_CA_BUNDLE",
    "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_REGION", "AWS_DEFAULT_REGION",
    "AWS_METADATA_SERVICE_TIMEOUT", "AWS_METADATA_SERVICE_NUM_ATTEMPTS",
]


def use_keys(monkeypatch: pytest.MonkeyPatch, access_key: str) -> None:
    """Puts one of the fake's known keys (with its session token, if it has one) into the environment."""
    known = DEFAULT_KEYS[access_key]
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", access_key)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", known.secret)
    if known.session_token:
        monkeypatch.setenv("AWS_SESSION_TOKEN", known.session_token)
    else:
        monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)


@pytest.fixture
def aws_isolated(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Path:
    """No AWS settings at all: an empty temporary HOME, instance metadata off. Returns the HOME."""
    for name in list(os.environ):
        if name.startswith("AWS_ENDPOINT_URL_"):
            monkeypatch.delenv(name)
    for name in _CLEARED:
        monkeypatch.delenv(name, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    return home


@pytest.fixture(scope="session")
def control_plane_server() -> Iterator[ControlPlaneFake]:
    fake = ControlPlaneFake().start()
    yield fake
    fake.stop()


@pytest.fixture
def control_plane(control_plane_server: ControlPlaneFake, aws_isolated: Path,
                  monkeypatch: pytest.MonkeyPatch) -> ControlPlaneFake:
    """The fake control plane, reset, with the client's environment pointed at it (long-term keys)."""
    control_plane_server.reset()
    monkeypatch.setenv("AWS_ENDPOINT_URL_LAMBDA", control_plane_server.url)
    monkeypatch.setenv("AWS_CA_BUNDLE", control_plane_server.ca_path)
    use_keys(monkeypatch, LONG_TERM_KEY)
    return control_plane_server


@pytest.fixture(scope="session")
def moto_endpoint() -> Iterator[str]:
    """moto's server (S3, STS and the rest) on 127.0.0.1 with an OS-chosen port, over plain HTTP."""
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


@pytest.fixture
def moto(moto_endpoint: str, aws_isolated: Path, monkeypatch: pytest.MonkeyPatch) -> str:
    """The client's S3 and STS endpoints pointed at moto, with the fake's long-term keys."""
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", moto_endpoint)
    use_keys(monkeypatch, LONG_TERM_KEY)
    return moto_endpoint


def botocore_client(service: str, endpoint: str, region: str = "us-east-1"):
    """A botocore client against a local endpoint, for setting up and reading back fake state."""
    import botocore.session

    session = botocore.session.get_session()
    return session.create_client(service, region_name=region, endpoint_url=endpoint,
                                 aws_access_key_id="testing", aws_secret_access_key="testing")


def served_keys(access_key: str = SESSION_KEY) -> Served:
    """One of the fake control plane's known keys, as a credential source hands it out."""
    known = DEFAULT_KEYS[access_key]
    return Served(access_key, known.secret, known.session_token)


@pytest.fixture
def instance_metadata(aws_isolated: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[InstanceMetadataFake]:
    """Instance metadata turned on and pointed at a stand-in that serves the fake's session key."""
    fake = InstanceMetadataFake(served_keys()).start()
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "false")
    monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.url)
    yield fake
    fake.stop()


@pytest.fixture
def container_credentials() -> Iterator[ContainerCredentialsFake]:
    """A container credentials endpoint serving the fake's session key (not yet in the environment)."""
    fake = ContainerCredentialsFake(served_keys(), authorization="zz-pod-identity-token").start()
    yield fake
    fake.stop()


@pytest.fixture
def scripted_sts(moto_endpoint: str, aws_isolated: Path) -> Iterator[ScriptedSts]:
    """STS in front of moto that answers scripted failures first (not yet in the environment)."""
    fake = ScriptedSts(moto_endpoint).start()
    yield fake
    fake.stop()


@pytest.fixture
def daemon() -> Iterator[DaemonFake]:
    """A fresh daemon stand-in with its own VM root; its process groups die with it."""
    fake = DaemonFake().start()
    yield fake
    fake.stop()


VM_ID = "zr-0123456789abcdef"


@pytest.fixture
def proxied_vm(control_plane: ControlPlaneFake, daemon: DaemonFake) -> Iterator[EndpointProxyFake]:
    """A running VM in the control-plane fake, its daemon behind an endpoint proxy on port 9000."""
    control_plane.add_vm(VM_ID, states=["RUNNING"])
    proxy = EndpointProxyFake(control_plane, VM_ID, {9000: daemon.url, 8080: daemon.url}).start()
    yield proxy
    proxy.stop()


# ---- Releases of the daemon: a local GitHub behind a CONNECT proxy ---------------------------

from .connect_proxy import ConnectProxy  # noqa: E402
from .release_server import HOSTS, ReleaseServer  # noqa: E402

# What could send provisioning elsewhere than the stand-ins, or hand it a binary or a cache.
_RELEASE_VARS = ["HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
                 "GITHUB_TOKEN", "KESTRUN_RIDIVO", "KESTRUN_RELEASE_DIR", "KESTRUN_STATE_DIR"]


@pytest.fixture(scope="session")
def release_server() -> Iterator[ReleaseServer]:
    server = ReleaseServer().start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def release_proxy(release_server: ReleaseServer) -> Iterator[ConnectProxy]:
    proxy = ConnectProxy({host: release_server.port for host in HOSTS}).start()
    yield proxy
    proxy.stop()


@pytest.fixture
def release_env(release_server: ReleaseServer, release_proxy: ConnectProxy, monkeypatch: pytest.MonkeyPatch,
                tmp_path: Path) -> ReleaseServer:
    """GitHub reached only through the loopback proxy, trusting only the stand-in's CA; a fresh HOME
    and state directory; no token, binary or release directory. Returns the reset release server."""
    release_server.reset()
    release_proxy.targets.clear()
    release_proxy.refused.clear()
    for name in _RELEASE_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTPS_PROXY", release_proxy.url)
    monkeypatch.setenv("SSL_CERT_FILE", release_server.ca_path)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("KESTRUN_STATE_DIR", str(tmp_path / "state"))
    return release_server
