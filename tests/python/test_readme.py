"""The README cannot rot: every ```python block runs as pasted, in a process of its own, against the
stand-ins `make stand-ins` starts, with the environment they print; a block that needs a real
account says so in its first line and is only compiled. The demo runs to its end against the same
stand-ins, and the stand-ins stop cleanly on Ctrl-C."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List, NamedTuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SCRIPT = ROOT / "scripts" / "stand_ins.py"
READY = "# stand-ins ready; Ctrl-C stops them"
# A block that cannot run here opens with one of these lines.
NEEDS_ACCOUNT = re.compile(r"^# needs a real account: \S")
LANGUAGES = {"python", "sh", "text"}


class Block(NamedTuple):
    line: int  # of the opening fence, 1-based
    language: str
    text: str


def readme_blocks() -> List[Block]:
    blocks, lines = [], README.read_text().splitlines()
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(\S*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        end = lines.index("```", i + 1)
        blocks.append(Block(i + 1, fence.group(1), "\n".join(lines[i + 1:end]) + "\n"))
        i = end + 1
    return blocks


PYTHON = [b for b in readme_blocks() if b.language == "python"]


class StandIns(NamedTuple):
    exports: Dict[str, str]
    unset: List[str]
    process: subprocess.Popen


def parse_shell_lines(lines: List[str]):
    import shlex

    exports, unset = {}, []
    for line in lines:
        if line.startswith("export "):
            name, _, value = line[len("export "):].partition("=")
            exports[name] = shlex.split(value)[0] if value else ""
        elif line.startswith("unset "):
            unset += line.split()[1:]
    return exports, unset


def start_stand_ins() -> StandIns:
    """As `make stand-ins` starts them: with PYTHONPATH naming the built module."""
    import zezoruzi

    module_dir = str(Path(zezoruzi.__file__).resolve().parent)
    process = subprocess.Popen([sys.executable, str(SCRIPT), "--pythonpath", module_dir], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, cwd=ROOT)
    seen = []
    for line in process.stdout:
        seen.append(line.rstrip("\n"))
        if seen[-1] == READY:
            break
    else:
        process.wait(10)
        pytest.fail(f"the stand-ins never became ready: {seen} {process.stderr.read()}")
    exports, unset = parse_shell_lines(seen)
    return StandIns(exports, unset, process)


def stop_stand_ins(stand_ins: StandIns) -> None:
    """Ctrl-C: the script stops everything it started, says so and exits 0 with nothing on stderr."""
    stand_ins.process.send_signal(signal.SIGINT)
    out, err = stand_ins.process.communicate(timeout=30)
    assert stand_ins.process.returncode == 0, err
    assert err == ""
    assert out.strip().splitlines()[-1] == "# stand-ins stopped"


@pytest.fixture(scope="module")
def stand_ins() -> Iterator[StandIns]:
    started = start_stand_ins()
    try:
        yield started
    finally:
        stop_stand_ins(started)


def client_environment(stand_ins: StandIns, home: Path) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in stand_ins.unset and not k.startswith("AWS_")}
    env.update(stand_ins.exports)
    env["HOME"] = str(home)  # a user's ~/.aws or ~/.kestrun must not matter, nor be touched
    return env


def run_python(code: str, stand_ins: StandIns, cwd: Path, timeout: float = 120) -> subprocess.CompletedProcess:
    home = cwd / "home"
    home.mkdir(exist_ok=True)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=client_environment(stand_ins, home),
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("block", PYTHON, ids=[f"line-{b.line}" for b in PYTHON])
def test_python_block_runs_as_pasted(block: Block, stand_ins: StandIns, tmp_path: Path) -> None:
    compile(block.text, f"README.md:{block.line}", "exec")
    if NEEDS_ACCOUNT.match(block.text.splitlines()[0]):
        return
    assert not block.text.startswith("# needs"), "a block that cannot run here says: # needs a real account: why"
    done = run_python(block.text, stand_ins, tmp_path)
    assert done.returncode == 0, f"README.md:{block.line} failed:\n{done.stdout}\n{done.stderr}"
    assert done.stderr == "", f"README.md:{block.line} wrote to stderr:\n{done.stderr}"


def test_every_block_is_of_a_known_kind_and_most_run() -> None:
    blocks = readme_blocks()
    assert {b.language for b in blocks} <= LANGUAGES, [b for b in blocks if b.language not in LANGUAGES]
    marked = [b for b in PYTHON if NEEDS_ACCOUNT.match(b.text.splitlines()[0])]
    assert len(PYTHON) - len(marked) >= 10 and len(marked) <= 3, [b.line for b in marked]


def test_the_commands_it_names_exist() -> None:
    targets = set(re.findall(r"^([\w-]+):", (ROOT / "Makefile").read_text(), re.M))
    text = README.read_text()
    named = set(re.findall(r"`make ([\w-]+)`", text)) | set(re.findall(r"^make ([\w-]+)$", text, re.M))
    assert named and named <= targets, named - targets
    for script in re.findall(r"\./(scripts/[\w.]+)", text):
        assert (ROOT / script).is_file(), script


def test_the_shown_stand_ins_output_matches_what_they_print(stand_ins: StandIns) -> None:
    shown = next(b for b in readme_blocks() if b.language == "text" and READY in b.text)
    exports, unset = parse_shell_lines(shown.text.splitlines())
    assert list(exports) == list(stand_ins.exports)
    assert unset == stand_ins.unset


def section(title: str) -> str:
    text = README.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end > 0 else len(text)]


def test_the_error_table_lists_every_exception_class() -> None:
    import zezoruzi

    exported = {name for name in zezoruzi.__all__
                if isinstance(getattr(zezoruzi, name), type) and issubclass(getattr(zezoruzi, name), BaseException)}
    rows = re.findall(r"^\| `(\w+)` \| (?:`(ERR_\w+)`)? *\|", section("When something fails"), re.M)
    assert {name for name, _ in rows} == exported
    for name, code in rows:
        if name != "KestrunError":
            assert getattr(zezoruzi, name).__doc__.startswith(code), name


def test_the_environment_table_names_what_the_stand_ins_set(stand_ins: StandIns) -> None:
    table = section("Environment variables")
    for name in [n for n in stand_ins.exports if n != "PYTHONPATH"] + ["KESTRUN_RIDIVO", "KESTRUN_RELEASE_DIR", "GITHUB_TOKEN", "AWS_PROFILE"]:
        assert f"`{name}`" in table, name


def test_the_demo_runs_against_the_stand_ins_and_explains_each_section() -> None:
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    done = subprocess.run([sys.executable, str(ROOT / "demo" / "main.py")], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    headers = [line for line in done.stdout.splitlines() if line.startswith("== ")]
    assert [h.split(":")[0] for h in headers] == [
        "== launch", "== exec", "== files", "== suspend and resume", "== hand-off", "== teardown", "== cost"]
    assert all(len(h.split(": ", 1)[1]) > 20 for h in headers), headers
    cost = done.stdout[done.stdout.index("== cost"):]
    for phase in ("launch", "running", "suspended", "suspend", "resume"):
        assert re.search(rf"^ +{phase} +\S", cost, re.M), phase
    assert "bootstrap_count" not in done.stdout and "names;" not in done.stdout


def test_ctrl_c_stops_the_vms_the_stand_ins_launched(tmp_path: Path) -> None:
    """A VM left running with a process in it still ends with the stand-ins, taking the process along."""
    started = start_stand_ins()
    try:
        done = run_python(
            "import zezoruzi\n"
            "sandbox = zezoruzi.Sandbox(zezoruzi.Region.us_east_1())\n"
            "session = sandbox.run(image_identifier='quickstart')\n"
            "handle = session.run(['sleep', '300'])\n"
            "print(*[pid for group in session.procs() for pid in group.pids])\n"
            "sandbox.detach()\n", started, tmp_path)
        assert done.returncode == 0, done.stderr
        pids = [int(pid) for pid in done.stdout.split()]
        assert pids
    finally:
        stop_stand_ins(started)
    assert [pid for pid in pids if Path(f"/proc/{pid}").exists()] == []
