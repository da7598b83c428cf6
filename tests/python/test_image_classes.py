"""The image values the build methods take and return: BaseImage, Image and the hook timeouts."""
import pytest

import zezoruzi as z
from zezoruzi import InvalidArgError

AL2023_REF = "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal"


def test_base_image_from_two_strings():
    base = z.BaseImage("al2023-1", 'reg.example/a "b"')
    assert (base.name, base.docker_ref, base.working_dir) == ("al2023-1", 'reg.example/a "b"', "")
    assert repr(base) == 'BaseImage(name="al2023-1", docker_ref="reg.example/a \\"b\\"")'
    assert z.BaseImage("n", "r", working_dir="/srv").working_dir == "/srv"
    assert z.BaseImage.__text_signature__ == '(name, docker_ref, working_dir="")'


def test_base_image_al2023():
    base = z.BaseImage.al2023()
    assert (base.name, base.docker_ref, base.working_dir) == ("al2023-1", AL2023_REF, "")


@pytest.mark.parametrize("dockerfile, ref", [
    ("FROM python:3.12-slim@sha256:" + "ab" * 32 + "\nRUN true\n", "python:3.12-slim@sha256:" + "ab" * 32),
    ("# syntax=docker/dockerfile:1\nFROM --platform=linux/arm64 debian:12 AS build\nFROM scratch\n", "debian:12"),
])
def test_base_image_from_dockerfile_takes_the_first_from(dockerfile, ref):
    base = z.BaseImage.from_dockerfile(dockerfile)
    assert (base.name, base.docker_ref, base.working_dir) == ("al2023-1", ref, "")


def test_base_image_from_dockerfile_without_from():
    with pytest.raises(InvalidArgError) as caught:
        z.BaseImage.from_dockerfile("RUN echo hi\n")
    assert str(caught.value) == (
        "the Dockerfile has no FROM, so there is no image reference to pair the managed base with. "
        "Derive the base from the Dockerfile the task builds from.")


@pytest.mark.parametrize("cls, seconds", [(z.RunHookTimeout, 1), (z.RunHookTimeout, 60),
                                          (z.BuildHookTimeout, 1), (z.BuildHookTimeout, 3600)])
def test_hook_timeouts_accept_their_range(cls, seconds):
    assert cls(seconds).seconds == seconds


@pytest.mark.parametrize("cls, seconds, member, ceiling, other", [
    (z.RunHookTimeout, 61, "zizorirHooks", 60, 3600),
    (z.RunHookTimeout, 0, "zizorirHooks", 60, 3600),
    (z.BuildHookTimeout, 3601, "zizorirImageHooks", 3600, 60),
    (z.BuildHookTimeout, 0, "zizorirImageHooks", 3600, 60),
])
def test_hook_timeouts_refuse_outside_their_range(cls, seconds, member, ceiling, other):
    with pytest.raises(InvalidArgError) as caught:
        cls(seconds)
    assert str(caught.value).startswith(
        f"{member} timeout of {seconds}s is outside the accepted range 1..{ceiling} (service model 2025-09-09). "
        f"The two hook families have ceilings 60x apart — {member} caps at {ceiling}s while the other family "
        f"caps at {other}s")


@pytest.mark.parametrize("value", [-1, 2**32, 1.5, "30", None])
def test_hook_timeouts_refuse_non_u32_in_conversion(value):
    with pytest.raises((TypeError, OverflowError, ValueError)) as caught:
        z.RunHookTimeout(value)
    assert not isinstance(caught.value, InvalidArgError)


def test_hook_timeout_texts_and_ceilings():
    build = z.BuildHookTimeout(900)
    assert (str(build), repr(build)) == ("900s", "BuildHookTimeout(900)")
    run = z.RunHookTimeout(30)
    assert (str(run), repr(run)) == ("30s", "RunHookTimeout(30)")
    assert (z.RunHookTimeout.MAX_SECS, z.BuildHookTimeout.MAX_SECS) == (60, 3600)
    assert run.MAX_SECS == 60
    with pytest.raises(AttributeError):
        run.seconds = 5
    with pytest.raises(TypeError):
        type("Sub", (z.RunHookTimeout,), {})


def test_hook_timeout_group_is_registered_in_order():
    names = z.__all__
    start = names.index("BuildHookTimeout")
    assert names[start - 1] == "StdinAck"
    assert names[start:start + 2] == ["BuildHookTimeout", "RunHookTimeout"]
    # The keep-awake group has its place between these two runs.
    names_start = names.index("NameRecord")
    assert names_start > start + 1
    assert names[names_start:names_start + 6] == ["NameRecord", "NameRegistry", "PreflightCheck", "PreflightReport",
                                                  "preflight", "preflight_async"]
    assert names[names.index("BaseImage") - 1] == "Region"
    assert names.index("BaseImage") < names.index("Image") < names.index("egress_posture_for")


def test_image_of_a_build_without_a_log_group(kit):
    image = kit.built_image("arn:aws:lambda:us-east-1:123456789012:zizorir-image:web", "web", "1", "ACTIVE")
    assert (image.identifier, image.name, image.version, image.state) == (
        "arn:aws:lambda:us-east-1:123456789012:zizorir-image:web", "web", "1", "ACTIVE")
    assert image.build_log_group == "/aws/lambda-zizorirs/web"
    assert image.log_stream is None
    assert image.size.baseline_mib == z.SizeClass.default_class().baseline_mib
    assert repr(image) == 'Image(identifier="arn:aws:lambda:us-east-1:123456789012:zizorir-image:web", state="ACTIVE")'


def test_image_keeps_a_configured_group_and_stream(kit):
    image = kit.built_image("arn:i", "web", "2", "CREATING", log_group="/team/builds",
                            log_stream="ci/0123456789abcdef", baseline_mib=4096)
    assert (image.build_log_group, image.log_stream) == ("/team/builds", "ci/0123456789abcdef")
    assert image.size.baseline_mib == 4096
    with pytest.raises(TypeError):
        type(image)()
