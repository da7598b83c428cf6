"""The request checks Sandbox.preflight runs, through the probe: one refusal per step, in order, exact texts."""
import pytest

from images_support import AARCH64, AL2023, ROLE, URI, elf, write_tree

V = "(service model 2025-09-09)"
GOOD_DOCKERFILE = f'FROM {AL2023}\nENV RIDIVO_PORT=9000\nENTRYPOINT []\nCMD ["/ridivo"]\n'


def run(kit, **kw):
    args = dict(name="img", binary=AARCH64, code_artifact_uri=URI, build_role_arn=ROLE)
    args.update(kw)
    return kit.preflight(**args)


PORT_WHY = ("These must agree: the platform calls the build-time ready/validate hooks on the port in the create "
            "call, and a daemon listening on {0} answers none of them — the docker build succeeds, the daemon logs "
            "that it is listening, and the image still fails with CREATE_FAILED naming no port.")

# One case per step of the checks, each input failing that step and every later one.
STEPS = [
    ({"name": "a.b", "log_stream": "x"},
     f'the image name "a.b" does not match the ImageName pattern "[a-zA-Z0-9-_]+" {V}. Letters, digits, hyphen, '
     "and underscore only — no dots and no slashes, which are the two separators a namespaced name reaches for first."),
    ({"inherit_workdir": True, "log_stream": "x"},
     'inherit_workdir was requested but base image "al2023-1" declares no WorkingDir and the Dockerfile sets none. '
     "Most public ARM64 base images leave it empty (docs/PLATFORM.md, 'Most public ARM64 base images have no "
     "WORKDIR'), so there is nothing to inherit and every relative path would resolve against `/`. Pass a workdir "
     "to default_dockerfile, or set WORKDIR in your own Dockerfile."),
    ({"dockerfile": "FROM other\nCMD x", "log_stream": "x"},
     f'the Dockerfile\'s FROM is "other" but base image "al2023-1" pairs with "{AL2023}". These must agree: '
     "baseImageArn and the FROM select the same base, and a mismatch builds against a base none of the measured "
     "platform behaviour applies to. Use default_dockerfile with this base, or pass a BaseImage whose docker_ref "
     "matches."),
    ({"dockerfile": GOOD_DOCKERFILE + "ENV RIDIVO_PORT 8000\n", "log_stream": "x"},
     "the Dockerfile sets ENV RIDIVO_PORT=8000 but this client sends hooks.port=9000. " + PORT_WHY.format(8000) +
     " Set ENV RIDIVO_PORT=9000 in the Dockerfile, or build it with default_dockerfile, which derives the value "
     "from the same port."),
    ({"dockerfile": GOOD_DOCKERFILE + "ENV RIDIVO_SSE_KEEPALIVE_SECS=+75\n", "log_stream": "x"},
     "the Dockerfile sets ENV RIDIVO_SSE_KEEPALIVE_SECS=75 but this client treats a stream as dead after 60s of "
     "silence. The keepalive must be shorter: the daemon sends nothing between events except that keepalive, so an "
     "interval of 75s makes a healthy stream look dead, and every attach reconnects until it gives up. The error it "
     "raises then reports the client's own 60s as though it were the keepalive interval, so it names neither the "
     "Dockerfile nor 75. Leave the variable unset for the daemon's 15s default, or keep it under 60."),
    ({"dockerfile": GOOD_DOCKERFILE + 'ENTRYPOINT ["/bin/sh"]\n', "log_stream": "x"},
     'the Dockerfile sets ENTRYPOINT ["/bin/sh"], which makes any CMD its arguments rather than the container\'s '
     "process — so the daemon this client uploads never starts. The build succeeds anyway: the ready/validate hooks "
     "just go unanswered and the image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and "
     "neither symptom names ENTRYPOINT. Set `ENTRYPOINT []` alongside `CMD [\"/ridivo\"]`, or build with "
     "default_dockerfile, which sets both."),
    ({"dockerfile": GOOD_DOCKERFILE + "CMD [ ]\n", "log_stream": "x"},
     "the Dockerfile has no CMD, so the container runs the base image's default process and the daemon this client "
     "uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the image "
     "fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names CMD. Add "
     "`ENTRYPOINT []` and `CMD [\"/ridivo\"]`, or build with default_dockerfile, which sets both."),
    ({"dockerfile": GOOD_DOCKERFILE, "project": True, "log_stream": "x"},
     "the request carries project files (package-lock.json and package.json) but the Dockerfile never mentions "
     "package-lock.json, so the image would bake no environment layer: the build succeeds, and every launch still "
     "installs dependencies inside the guest with nothing naming the COPY that was never written. Copy the pair and "
     "install from the lockfile (npm ci), or build with default_dockerfile, which derives both lines — or drop the "
     "project files if the layer is not wanted."),
    ({"base_image_version": "1\n", "log_stream": "x"},
     f"baseImageVersion \"1\\n\" contains whitespace ('\\n'), which the Version pattern \"[^\\\\s]+\" forbids "
     f"anywhere in the value {V}. A version pasted from a terminal carries a trailing newline and looks fine; this is "
     "that."),
    ({"log_group": "arn:x", "log_stream": "x"},
     'logging.cloudWatch.logGroup "arn:x" does not match the CloudWatchLoggingLogGroupString pattern '
     f'"[a-zA-Z0-9_\\\\-/.#]+" {V} — letters, digits, and `_ - / . #` only. A colon usually means an ARN was '
     "pasted where the group *name* was wanted. Rejected here rather than by AWS because the create call happens "
     "after the artifact upload, so the service's answer costs you the upload first."),
    ({"log_stream": "x", "build_role_arn": "r"},
     "logging.cloudWatch.logStream was configured with no logGroup. The stream lives inside the group, and with no "
     "group configured the service creates one with random stream names — so a configured stream alone names a "
     "location that does not exist. Configure the group too, or drop the stream."),
    ({"build_role_arn": "builder", "code_artifact_uri": ""},
     f'buildRoleArn "builder" is 7 characters, under the RoleArn minimum of 20 {V}. A value this short is almost '
     "always a role *name* where the ARN was wanted — `arn:aws:iam::<12-digit-account>:role/builder` is the shape."),
    ({"code_artifact_uri": "", "region": "bad region"},
     f"codeArtifact.uri is empty, but the NonBlankString shape requires at least 1 character {V}. The shape's own "
     "documentation reads 'a string which is not empty or blank (only whitespace)'."),
    ({"region": "bad region", "tags": {"a,b": "v"}},
     "baseImageArn \"arn:aws:lambda:bad region:aws:zizorir-image:al2023-1\" contains whitespace (' '), which the "
     f"NonBlankString pattern \"[^\\\\s]+\" forbids anywhere in the value {V}. A URI pasted from a console carries "
     "a trailing newline and looks fine; this is that."),
    ({"tags": {"a,b": "v"}, "binary": elf(62)},
     f'the tag key "a,b" has a character outside the TagKey pattern "([\\\\p{{L}}\\\\p{{Z}}\\\\p{{N}}_.:/=+\\\\-@]*)" {V}. '
     "Letters, digits, separators, and `_ . : / = + - @` — spaces and non-Latin scripts are fine, commas and `#` "
     "and `%` are not, and neither is a newline (it is a control character, not a separator)."),
    ({"binary": elf(62)}, "PRECONDITION"),
]


@pytest.mark.parametrize("keywords,message", STEPS)
def test_each_step_refuses_in_order(kit, tmp_path, keywords, message):
    keywords = dict(keywords)
    if keywords.pop("project", False):
        keywords["project_dir"] = write_tree(tmp_path, {"package.json": b"{}", "package-lock.json": b"{}"})
    if message == "PRECONDITION":
        with pytest.raises(kit.PreconditionError) as caught:
            run(kit, **keywords)
        assert str(caught.value).startswith("the daemon binary is ELF machine 0x3e, not aarch64 (0xb7).")
        return
    with pytest.raises(kit.InvalidArgError) as caught:
        run(kit, **keywords)
    assert str(caught.value) == message


def test_project_directory_refusal_comes_first(kit, tmp_path):
    write_tree(tmp_path, {"package.json": b"{}", "package-lock.json": b"{}", "Cargo.toml": b"", "Cargo.lock": b""})
    with pytest.raises(kit.PreconditionError) as caught:
        run(kit, name="bad.name", project_dir=tmp_path, binary=elf(62))
    assert "has dependency files for more than one ecosystem (package-lock.json, Cargo.lock)" in str(caught.value)


@pytest.mark.parametrize("keywords", [
    {},
    {"binary": b""},  # an empty binary is not examined
    {"dockerfile": GOOD_DOCKERFILE.replace(AL2023, AL2023 + "@sha256:" + "aB" * 32)},
    {"dockerfile": GOOD_DOCKERFILE + 'ENV RIDIVO_PORT="8000"\nenv ridivo_port=8000\nENV A=1 RIDIVO_PORT=8000\n'},
    {"dockerfile": GOOD_DOCKERFILE + "ENV RIDIVO_SSE_KEEPALIVE_SECS=59\nWORKDIR /w\n", "inherit_workdir": True},
    {"base_image": ["al2023-1", AL2023, "/home"], "inherit_workdir": True},
    {"log_group": "/g", "log_stream": "s" * 495},
    {"tags": {"k\u00e9y \u0418\u043c\u044f \u0905\u0902\u0915": "", "n": "1 2\u00a0\u0969"}},
    {"build_role_arn": "arn:aws-cn:iam::123456789012:role/x"},
    {"run_hook_timeout": 60, "build_hook_timeout": 3600, "size": None, "token_scope": "t"},
])
def test_valid_requests_pass(kit, keywords):
    assert run(kit, **keywords) is None


@pytest.mark.parametrize("keywords,fragment", [
    ({"dockerfile": GOOD_DOCKERFILE.replace(AL2023, AL2023 + "@sha256:" + "a" * 63)}, "the Dockerfile's FROM is"),
    ({"log_group": "/g", "log_stream": "s" * 496}, "logging.cloudWatch.logStream is 496 characters"),
    ({"build_role_arn": "arn:aws-cn:iam::12345678901:role/x"}, "does not match the RoleArn pattern"),
    ({"tags": {"#": "v"}}, 'the tag key "#" has a character outside'),
    ({"tags": {"k": "a\nb"}}, 'the value of tag "k" has a character outside the TagValue pattern'),
    ({"tags": {"": "v"}}, "a tag key is empty"),
    ({"tags": {"k" * 129: "v"}}, "characters, over the TagKey ceiling of 128"),
    ({"tags": {"k": "\u00e9" * 129}}, 'the value of tag "k" is 258 characters, over the TagValue ceiling of 256'),
    ({"name": "n" * 65}, "the image name is 65 characters, over the ImageName ceiling of 64"),
    ({"name": ""}, "the image name is empty"),
    ({"port": 8080, "dockerfile": GOOD_DOCKERFILE.replace("ENV RIDIVO_PORT=9000\n", "")},
     "this client sends hooks.port=8080 but the Dockerfile sets no usable RIDIVO_PORT, so the daemon will listen on its own default of 9000."),
    ({"run_hook_timeout": 61}, "zizorirHooks timeout of 61s is outside the accepted range 1..60"),
    ({"build_hook_timeout": 0}, "zizorirImageHooks timeout of 0s is outside the accepted range 1..3600"),
])
def test_edges_of_the_checks(kit, keywords, fragment):
    with pytest.raises(kit.InvalidArgError) as caught:
        run(kit, **keywords)
    assert fragment in str(caught.value)
