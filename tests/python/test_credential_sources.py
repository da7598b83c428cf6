"""The AWS configuration as machines carry it: config files that only configure, role profiles whose
credential_source is empty, service-specific endpoints in the config file, sources that blink, and
the shared-file format of the AWS SDKs. Everything runs against loopback stand-ins: a temporary
HOME, the instance-metadata and container fakes, moto's STS and a scripted STS in front of it."""

from pathlib import Path

import pytest
from fakes.credential_sources import DROP
from fakes.fixtures import LONG_TERM_KEY, SESSION_KEY
from fakes.control_plane import DEFAULT_KEYS
from signed_aws_helpers import call, closed_port

ONLY_CONFIGURES = "[default]\nregion = us-east-1\noutput = json\n"
OTHER_ROLE = "arn:aws:iam::444455556666:role/someone-else"


def write(home: Path, name: str, text: str) -> Path:
    (home / ".aws").mkdir(exist_ok=True)
    path = home / ".aws" / name
    path.write_text(text)
    return path


def drop_keys(monkeypatch) -> None:
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        monkeypatch.delenv(name, raising=False)


def signed_with(kit, control_plane) -> str:
    """Sends one probe and returns the access key that signed it (the fake checks the signature)."""
    assert call(kit, "GET", "/probe/x")[0] == 200
    received = control_plane.calls("Probe")[-1]
    assert received.signature_ok, received.signature_reason
    return received.access_key


def web_identity(monkeypatch, home: Path, sts_url: str, role: str) -> None:
    token = home / "web-identity-token"
    token.write_text("eyJ.web.identity\n")
    monkeypatch.setenv("AWS_WEB_IDENTITY_TOKEN_FILE", str(token))
    monkeypatch.setenv("AWS_ROLE_ARN", role)
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", sts_url)


# 1. A selected profile that only configures passes the chain on -----------------------------------


def test_a_config_that_only_configures_reaches_the_container_endpoint(kit, control_plane, container_credentials,
                                                                      monkeypatch, aws_isolated):
    drop_keys(monkeypatch)
    write(aws_isolated, "config", ONLY_CONFIGURES)
    token_file = aws_isolated / "pod-identity-token"
    token_file.write_text("zz-pod-identity-token\n")
    monkeypatch.setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", container_credentials.full_uri)
    monkeypatch.setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", str(token_file))
    assert signed_with(kit, control_plane) == SESSION_KEY
    assert container_credentials.count("credentials") == 1


def test_a_config_that_only_configures_reaches_instance_metadata(kit, control_plane, instance_metadata, monkeypatch,
                                                                 aws_isolated):
    drop_keys(monkeypatch)
    write(aws_isolated, "config", ONLY_CONFIGURES)
    monkeypatch.setenv("AWS_PROFILE", "default")
    assert signed_with(kit, control_plane) == SESSION_KEY
    assert [a.kind for a in instance_metadata.asked] == ["token", "role", "credentials"]


def test_a_config_that_only_configures_reaches_web_identity(kit, moto, monkeypatch, aws_isolated):
    drop_keys(monkeypatch)
    write(aws_isolated, "config", ONLY_CONFIGURES)
    web_identity(monkeypatch, aws_isolated, moto, "arn:aws:iam::111122223333:role/irsa")
    assert kit.sts_identity("us-east-1") == "111122223333"


# 2. A credential_source that yields nothing is an error of its profile ----------------------------


def select_role_with_source(monkeypatch, home: Path, credential_source: str) -> None:
    drop_keys(monkeypatch)
    write(home, "config",
          f"[profile app]\nrole_arn = arn:aws:iam::111122223333:role/app\ncredential_source = {credential_source}\n")
    monkeypatch.setenv("AWS_PROFILE", "app")


def test_an_empty_environment_source_does_not_fall_through_to_another_role(kit, moto, monkeypatch, aws_isolated):
    select_role_with_source(monkeypatch, aws_isolated, "Environment")
    web_identity(monkeypatch, aws_isolated, moto, OTHER_ROLE)
    with pytest.raises(kit.CredentialsError) as info:
        kit.sts_identity("us-east-1")
    assert 'the profile "app"' in str(info.value)
    assert "credential_source Environment" in str(info.value)


def test_an_instance_without_a_role_is_asked_once(kit, instance_metadata, monkeypatch, aws_isolated):
    instance_metadata.role = None
    select_role_with_source(monkeypatch, aws_isolated, "Ec2InstanceMetadata")
    with pytest.raises(kit.CredentialsError) as info:
        kit.control_credentials("us-east-1")
    assert 'the profile "app"' in str(info.value)
    assert "credential_source Ec2InstanceMetadata" in str(info.value)
    assert instance_metadata.count("role") == 1


def test_an_unset_container_source_does_not_fall_through_to_instance_metadata(kit, instance_metadata, moto,
                                                                             monkeypatch, aws_isolated):
    select_role_with_source(monkeypatch, aws_isolated, "EcsContainer")
    with pytest.raises(kit.CredentialsError) as info:
        kit.sts_identity("us-east-1")
    assert "credential_source EcsContainer" in str(info.value)
    assert instance_metadata.asked == []


# 3. Service-specific endpoints of the config file -------------------------------------------------


def closed_port_url() -> str:
    return f"http://127.0.0.1:{closed_port()}"


def test_the_services_section_routes_each_service(kit, control_plane, moto, monkeypatch, aws_isolated):
    monkeypatch.delenv("AWS_ENDPOINT_URL_LAMBDA")
    monkeypatch.delenv("AWS_ENDPOINT_URL_STS")
    write(aws_isolated, "config",
          "[default]\nservices = local-stand-ins\nendpoint_url = " + closed_port_url() + "\n"
          "[services local-stand-ins]\n"
          "sts =\n  endpoint_url = " + moto + "\n"
          "lambda =\n"
          "  endpoint_url = " + control_plane.url + "  # the fake control plane\n")
    # The services section comes before the global setting, whether in the profile or the environment.
    monkeypatch.setenv("AWS_ENDPOINT_URL", closed_port_url())
    assert kit.sts_identity("us-east-1") == "123456789012"
    assert signed_with(kit, control_plane) == LONG_TERM_KEY


def test_the_service_variable_comes_before_the_services_section(kit, moto, monkeypatch, aws_isolated):
    write(aws_isolated, "config",
          "[default]\nservices = s\n[services s]\nsts =\n  endpoint_url = " + closed_port_url() + "\n")
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", moto)
    assert kit.sts_identity("us-east-1") == "123456789012"


# 4. The chain's own calls retry what a retry can mend ---------------------------------------------


def role_profile(home: Path) -> None:
    known = DEFAULT_KEYS[LONG_TERM_KEY]
    write(home, "config",
          "[default]\nrole_arn = arn:aws:iam::111122223333:role/deployer\nsource_profile = base\n"
          "role_session_name = zz-retry\n")
    write(home, "credentials", f"[base]\naws_access_key_id = {LONG_TERM_KEY}\naws_secret_access_key = {known.secret}\n")


@pytest.mark.parametrize("failure", [503, DROP, 429])
def test_assume_role_is_retried_after_a_blink(kit, scripted_sts, monkeypatch, aws_isolated, failure):
    role_profile(aws_isolated)
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", scripted_sts.url)
    scripted_sts.fail_first("AssumeRole", failure)
    assert kit.sts_identity("us-east-1") == "111122223333"
    assert scripted_sts.count("AssumeRole") == 2


def test_assume_role_gives_up_after_three_attempts(kit, scripted_sts, monkeypatch, aws_isolated):
    role_profile(aws_isolated)
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", scripted_sts.url)
    scripted_sts.fail_first("AssumeRole", 500, 500, 503, 503)
    with pytest.raises(kit.CredentialsError) as info:
        kit.sts_identity("us-east-1")
    assert "STS AssumeRole failed with HTTP 503: ServiceUnavailable: scripted 503" in str(info.value)
    assert scripted_sts.count("AssumeRole") == 3


def test_an_access_denied_is_not_retried(kit, scripted_sts, monkeypatch, aws_isolated):
    role_profile(aws_isolated)
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", scripted_sts.url)
    scripted_sts.fail_first("AssumeRole", 403)
    with pytest.raises(kit.CredentialsError):
        kit.sts_identity("us-east-1")
    assert scripted_sts.count("AssumeRole") == 1


def test_the_container_endpoint_is_retried(kit, control_plane, container_credentials, monkeypatch):
    drop_keys(monkeypatch)
    container_credentials.authorization = None
    monkeypatch.setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", container_credentials.full_uri)
    container_credentials.fail_first("credentials", 503)
    assert signed_with(kit, control_plane) == SESSION_KEY
    assert container_credentials.count("credentials") == 2


@pytest.mark.parametrize("kind, steps", [("token", [500, DROP]), ("role", [503]), ("credentials", [DROP, 502])])
def test_instance_metadata_that_blinks_is_asked_again(kit, control_plane, instance_metadata, monkeypatch, kind,
                                                      steps):
    drop_keys(monkeypatch)
    instance_metadata.fail_first(kind, *steps)
    assert signed_with(kit, control_plane) == SESSION_KEY
    assert instance_metadata.count(kind) == len(steps) + 1


def test_instance_metadata_honours_its_attempts_setting(kit, instance_metadata, monkeypatch, aws_isolated):
    drop_keys(monkeypatch)
    write(aws_isolated, "config", "[default]\nmetadata_service_num_attempts = 1\n")
    instance_metadata.fail_first("credentials", 500)
    with pytest.raises(kit.CredentialsError):
        kit.control_credentials("us-east-1")
    assert instance_metadata.count("credentials") == 1

    monkeypatch.setenv("AWS_METADATA_SERVICE_NUM_ATTEMPTS", "5")  # the variable comes before the file
    instance_metadata.fail_first("credentials", 500, 500, 500, 500)
    assert kit.control_credentials("us-east-1") is None
    assert instance_metadata.count("credentials") == 6


def test_instance_metadata_honours_its_timeout_setting(kit, instance_metadata, monkeypatch, aws_isolated):
    drop_keys(monkeypatch)
    monkeypatch.setenv("AWS_METADATA_SERVICE_TIMEOUT", "1")
    monkeypatch.setenv("AWS_METADATA_SERVICE_NUM_ATTEMPTS", "2")
    instance_metadata.delay_first("credentials", 2.5)  # more than the timeout: the second attempt answers
    assert kit.control_credentials("us-east-1") is None
    assert instance_metadata.count("credentials") == 2


# 5. The shared files as the SDKs read them --------------------------------------------------------


def test_the_profile_default_section_wins_and_inline_comments_end_values(kit, control_plane, monkeypatch,
                                                                         aws_isolated):
    drop_keys(monkeypatch)
    known = DEFAULT_KEYS[LONG_TERM_KEY]
    write(aws_isolated, "config",
          "[profile default]  ; the one that counts\n"
          f"aws_access_key_id = {LONG_TERM_KEY} # the fake's long-term key\n"
          f"aws_secret_access_key = {known.secret}\t; its secret\n"
          "[default]\naws_access_key_id = AKIDIGNORED\naws_secret_access_key = ignored\n"
          "[profile not valid!]\naws_access_key_id = AKIDNOTAPROFILE\n")
    assert signed_with(kit, control_plane) == LONG_TERM_KEY


def test_blank_environment_keys_count_as_unset(kit, control_plane, monkeypatch, aws_isolated):
    known = DEFAULT_KEYS[LONG_TERM_KEY]
    write(aws_isolated, "credentials",
          f"[default]\naws_access_key_id = {LONG_TERM_KEY}\naws_secret_access_key = {known.secret}\n")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", " ")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "\t")
    assert signed_with(kit, control_plane) == LONG_TERM_KEY


def test_a_profile_web_identity_token_is_trimmed(kit, scripted_sts, monkeypatch, aws_isolated):
    drop_keys(monkeypatch)
    token = aws_isolated / "token"
    token.write_text("  eyJ.profile.token\n\n")
    write(aws_isolated, "config",
          f"[default]\nrole_arn = arn:aws:iam::111122223333:role/web\nweb_identity_token_file = {token}\n")
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", scripted_sts.url)
    assert kit.sts_identity("us-east-1") == "111122223333"
    assert scripted_sts.form("AssumeRoleWithWebIdentity")[0]["WebIdentityToken"] == "eyJ.profile.token"


def test_a_bad_sub_property_names_the_file_and_line(kit, control_plane, monkeypatch, aws_isolated):
    drop_keys(monkeypatch)
    path = write(aws_isolated, "config", "[default]\nservices = s\n[services s]\nsts =\n  endpoint_url\n")
    with pytest.raises(kit.CredentialsError) as info:
        kit.control_credentials("us-east-1")
    assert f'the shared config file "{path}" is malformed at line 5: ' in str(info.value)
