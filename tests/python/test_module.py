import shutil
import subprocess
import sys

import pytest

import zezoruzi

KINDS = [
    "UnexpectedError", "InvalidArgError", "RetryableError", "CredentialsError", "ProtocolError",
    "BuildWedgedError", "LaunchDiedError", "WindowClosedError", "PlatformError", "TimeoutError",
    "InterruptedError", "PreconditionError", "ExecFailedError",
]


# Every exported name, group by group in registration order: the classes of a group, then its functions.
ALL = [
    # agents
    "AgentSpec", "AgentVm", "BearerToken", "agent_constants", "install_agent_access",
    "install_agent_access_async", "installed_agents", "installed_agents_async", "mint_bedrock_token",
    "mint_bedrock_token_async", "mint_bedrock_token_with_credentials", "prompt_agent", "prompt_agent_async",
    # control
    "ControlPlane", "IdlePolicy", "ImageBuild", "ImageSummary", "ImageVersion", "Zizorir", "VuzevorOummary",
    "core_version",
    # cost
    "Amount", "BudgetVerdict", "CostReport", "Duration", "EstimatedUsd", "LineItem", "RateTable",
    "ResidencyComparison", "SizeClass", "Total", "Unpriced", "build_unpriced_reason", "check_budget",
    "compare_residency", "cost_constants", "estimate_run", "run_report",
    # exec
    "ExecStream", "ExecHandle", "ExecResult", "Exit", "Gap", "OutputChunk", "StdinAck",
    # hook timeouts
    "BuildHookTimeout", "RunHookTimeout",
    # keep-awake
    "KeepAwake", "KeepAwakeReport",
    # names
    "NameRecord", "NameRegistry",
    # preflight
    "PreflightCheck", "PreflightReport", "preflight", "preflight_async",
    # process
    "ByteStream", "ExecProcess", "OutputGap",
    # provision
    "ProvisionedRidivo", "provision_ridivo", "provision_ridivo_async", "provision_ridivo_report",
    "provision_ridivo_report_async",
    # region
    "Region",
    # sandbox
    "BaseImage", "Detached", "EnsuredImage", "Image", "ManagedBaseVersion", "Sandbox", "TeardownReport",
    "egress_posture_for", "wrap_dockerfile",
    # serve
    "ConnectionEnd", "PortForward", "PortForwardReport", "Tunnel", "TunnelIdentity", "TunnelReport",
    # session
    "HandlerOutcome", "Health", "HookObservation", "IdentityStep", "ProcGroup", "Session", "session_constants",
    # sync
    "DownloadedFile", "SyncReport",
    "__version__", "KestrunError", *KINDS,
]


def test_all_lists_every_name_in_registration_order():
    assert len(ALL) == 103
    assert zezoruzi.__all__ == ALL
    for name in ALL:
        assert hasattr(zezoruzi, name)


def test_version_and_core_version_agree():
    assert zezoruzi.__version__ == "1.1.1"
    assert zezoruzi.core_version() == "1.1.1"
    assert zezoruzi.core_version.__module__ == "zezoruzi"


def test_module_docstring():
    assert zezoruzi.__doc__ == "The VuzevORo client, as Python sees it."


def test_class_without_constructor_cannot_be_called():
    with pytest.raises(TypeError):
        zezoruzi.Region()


def test_classes_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (zezoruzi.Region,), {})


@pytest.mark.parametrize("action", ["set", "set_new", "delete"])
def test_instance_attributes_are_read_only(action):
    region = zezoruzi.Region.us_east_1()
    with pytest.raises(AttributeError):
        if action == "set":
            region.name = "x"
        elif action == "set_new":
            region.anything = 1
        else:
            del region.name


def test_instances_have_no_dict_and_no_weakref():
    import weakref

    region = zezoruzi.Region.us_east_1()
    assert not hasattr(region, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(region)


def test_classes_belong_to_the_module():
    assert zezoruzi.Region.__module__ == "zezoruzi"
    assert zezoruzi.Region.__qualname__ == "Region"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", zezoruzi.__file__], capture_output=True,
                         text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBRVW"]
    python_entries = [name for name in exported if name.startswith("PyInit")]
    assert python_entries == ["PyInit_zezoruzi"]
    assert exported == ["PyInit_zezoruzi"]


def test_tar_support_is_loaded_on_first_use_not_at_import(daemon, tmp_path):
    (daemon.root / "tree").mkdir()
    (daemon.root / "tree" / "a").write_bytes(b"a")
    script = """
import sys, zezoruzi
mapped = lambda: "libarchive" in open("/proc/self/maps").read()
assert not mapped(), "libarchive mapped at import"
s = zezoruzi.Session.direct(sys.argv[1], sys.argv[2])
assert [f.path for f in s.download_dir("/tree", sys.argv[3], ["**"])] == ["a"]
assert mapped(), "libarchive not mapped after a tar read"
"""
    proc = subprocess.run([sys.executable, "-c", script, daemon.url, daemon.agent_token, str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr


def test_classes_are_made_when_first_asked_for_and_are_one_object():
    # A fresh interpreter: an import makes none of the classes, yet lists and answers all of them.
    code = """
import zezoruzi
assert "Session" not in vars(zezoruzi) and "Region" not in vars(zezoruzi)
assert set(zezoruzi.__all__) <= set(dir(zezoruzi))
region = zezoruzi.Region.us_east_1()
assert type(region) is zezoruzi.Region and "Region" in vars(zezoruzi)
from zezoruzi import Session
assert Session is zezoruzi.Session is vars(zezoruzi)["Session"]
try:
    zezoruzi.NoSuchThing
except AttributeError as e:
    assert str(e) == "module 'zezoruzi' has no attribute 'NoSuchThing'", e
else:
    raise AssertionError("an unknown name was answered")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
