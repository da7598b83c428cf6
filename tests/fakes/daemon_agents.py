"""The agent mode of the daemon stand-in: a guest with the coding agents' command-line tools.

Execs asking for uid/gid 1000 (the agent user) or 0 (root) run as the current user. A shell command
has the guest prefix `/workspace` mapped to the VM's root wherever it stands outside single quotes,
so the guest's real `/bin/sh` sources the environment file installation wrote. `claude`, `codex`
and `chown` are shell functions defined ahead of the command (so the environment file's PATH cannot
hide them): each records its argv and the agent variables it sees, one JSON line per call, then
behaves as `behave(tool, ...)` asked: exit with a status and a stderr line, die by a signal with the
shell that ran it (no exit code), or sleep past its budget.

`claude` and `codex` also read their words as the real CLIs do, and record what they made of them:
a word of more than one character that starts with "-" is an option unless it follows "--" (claude's
commander, codex's clap), an option takes the values its CLI gives it (claude's tool list runs to the
next option or "--"), an unknown option or a second prompt ends the CLI with its parser's error, and
codex exec reads its prompt from standard input when the prompt is "-" or missing.

    agents = enable_agent_mode(daemon)
    agents.behave("chown", exit=1, stderr="chown: denied")
    agents.calls("claude")   # [{"argv": [...], "env": {...}, "prompt": ..., "options": {...}, "error": None}]
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional

AGENT_VARS = ["HOME", "PATH", "AWS_REGION", "CLAUDE_CODE_USE_BEDROCK", "ANTHROPIC_MODEL",
              "AWS_BEARER_TOKEN_BEDROCK", "OPENAI_API_KEY"]
TOOLS = ("claude", "codex", "chown")
GUEST_PREFIX = "/workspace"

# Run by the shell functions: records the call, then behaves as the behaviour file says.
_RECORDER = r'''
import json, os, signal, sys, time

# Each CLI's words: the subcommand it is run with, its options with the values each takes (VARIADIC:
# every following word up to the next option or "--"), the prompt that means "read standard input",
# and the status its parser exits with on an error.
VARIADIC = -1
CLIS = {
    "claude": {"subcommand": None, "stdin_prompt": None, "status": 1, "options": {
        "-p": 0, "--print": 0, "--allowedTools": VARIADIC, "--allowed-tools": VARIADIC,
        "--dangerously-skip-permissions": 0, "--model": 1, "--output-format": 1}},
    "codex": {"subcommand": "exec", "stdin_prompt": "-", "status": 2, "options": {
        "--skip-git-repo-check": 0, "-s": 1, "--sandbox": 1, "--dangerously-bypass-approvals-and-sandbox": 0,
        "-m": 1, "--model": 1, "-p": 1, "--profile": 1, "-c": 1, "--config": 1, "--json": 0}},
}


def read_words(cli, words):
    """(prompt, options, error) as the CLI's parser reads `words`."""
    words = list(words)
    if cli["subcommand"] is not None:
        if not words or words.pop(0) != cli["subcommand"]:
            return None, {}, "no subcommand"
    known, options, operands, variadic = cli["options"], {}, [], None
    while words:
        word = words.pop(0)
        if word == "--":
            operands += words
            break
        is_option = len(word) > 1 and word.startswith("-")
        if variadic is not None and not is_option:
            options[variadic].append(word)
            continue
        variadic = None
        if not is_option:
            operands.append(word)
            continue
        name, attached = word, None
        if word.startswith("--") and "=" in word:
            name, attached = word.split("=", 1)
        elif not word.startswith("--") and len(word) > 2:
            name, attached = word[:2], word[2:]  # a short option with its value in the same word
        takes = known.get(name)
        if takes is None or (takes == 0 and attached is not None):
            return None, options, "unknown option '%s'" % word
        if takes == 0:
            options[name] = True
        elif takes == VARIADIC:
            options[name] = [] if attached is None else [attached]
            variadic = name
        elif attached is not None:
            options[name] = attached
        elif words:
            options[name] = words.pop(0)
        else:
            return None, options, "option '%s' argument missing" % name
    if len(operands) > 1:
        return None, options, "unexpected argument '%s'" % operands[1]
    prompt = operands[0] if operands else None
    if prompt is None or prompt == cli["stdin_prompt"]:
        prompt = {"stdin": True}
    return prompt, options, None


tool, calls, behaviour = sys.argv[1], sys.argv[2], sys.argv[3]
names = json.loads(sys.argv[4])
record = {"tool": tool, "argv": sys.argv[5:], "env": {k: os.environ.get(k) for k in names}}
cli = CLIS.get(tool)
if cli is not None:
    record["prompt"], record["options"], record["error"] = read_words(cli, sys.argv[5:])
with open(calls, "a") as f:
    f.write(json.dumps(record) + "\n")
if cli is not None and record["error"]:
    sys.stderr.write("error: %s\n" % record["error"])
    sys.exit(cli["status"])
try:
    with open(behaviour) as f:
        how = json.load(f).get(tool, {})
except FileNotFoundError:
    how = {}
if how.get("stdout"):
    sys.stdout.write(how["stdout"])
    sys.stdout.flush()
if how.get("stderr"):
    sys.stderr.write(how["stderr"])
    sys.stderr.flush()
if how.get("sleep"):
    time.sleep(how["sleep"])
if how.get("signal"):  # the guest's shell dies with the tool: the exec reports no exit code
    os.kill(os.getppid(), how["signal"])
    os.kill(os.getpid(), how["signal"])
sys.exit(how.get("exit", 0))
'''


def map_guest_paths(command: str, root: Path) -> str:
    """`/workspace` outside single quotes becomes the same path under the VM's root."""
    out: List[str] = []
    quoted = False
    i = 0
    while i < len(command):
        c = command[i]
        if c == "'":
            quoted = not quoted
        if not quoted and command.startswith(GUEST_PREFIX, i):
            out.append(str(root) + GUEST_PREFIX)
            i += len(GUEST_PREFIX)
            continue
        out.append(c)
        i += 1
    return "".join(out)


class AgentGuest:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.workspace = root / GUEST_PREFIX.lstrip("/")
        self.workspace.mkdir(parents=True, exist_ok=True)
        self._dir = root / ".agent-fake"
        self._dir.mkdir(exist_ok=True)
        self.calls_path = self._dir / "calls.jsonl"
        self.behaviour_path = self._dir / "behaviour.json"
        self.recorder_path = self._dir / "recorder.py"
        self.recorder_path.write_text(_RECORDER)
        self.commands: List[str] = []  # every shell command as the guest's shell ran it

    def behave(self, tool: str, exit: int = 0, stderr: str = "", stdout: str = "", sleep: float = 0.0,
               signal: int = 0, deadline: Optional[float] = None, exit_on_term: Optional[int] = None) -> None:
        """`deadline` replaces the budget of the exec that runs `tool` (a 60 s budget is long for a
        test); `exit_on_term` is the status the guest's shell exits with when that deadline's SIGTERM
        arrives, so an exec can time out and still report an exit code."""
        current = self._behaviour()
        current[tool] = {"exit": exit, "stderr": stderr, "stdout": stdout, "sleep": sleep, "signal": signal,
                         "deadline": deadline, "exit_on_term": exit_on_term}
        self.behaviour_path.write_text(json.dumps(current))

    def _behaviour(self) -> Dict[str, Any]:
        try:
            return json.loads(self.behaviour_path.read_text())
        except FileNotFoundError:
            return {}

    def calls(self, tool: Optional[str] = None) -> List[Dict[str, Any]]:
        try:
            lines = self.calls_path.read_text().splitlines()
        except FileNotFoundError:
            return []
        rows = [json.loads(line) for line in lines]
        return [r for r in rows if tool is None or r["tool"] == tool]

    def _tool_of(self, command: str) -> Optional[str]:
        for tool in TOOLS:
            if f"{tool} " in command:
                return tool
        return None

    def deadline(self, command: Any, timeout_sec: Any) -> Any:
        """The budget the stand-in enforces for a start body's command."""
        tool = self._tool_of(command[0]) if isinstance(command, list) and command else None
        override = self._behaviour().get(tool or "", {}).get("deadline")
        return timeout_sec if override is None else override

    def prelude(self, command: str = "") -> str:
        names = json.dumps(AGENT_VARS)
        q = lambda s: "'" + s.replace("'", "'\\''") + "'"  # noqa: E731
        functions = [f"{tool}() {{ {q(sys.executable)} {q(str(self.recorder_path))} {tool} "
                     f"{q(str(self.calls_path))} {q(str(self.behaviour_path))} {q(names)} \"$@\"; }}"
                     for tool in TOOLS]
        traps = []
        exit_on_term = self._behaviour().get(self._tool_of(command) or "", {}).get("exit_on_term")
        if exit_on_term is not None:
            traps.append(f"trap 'exit {int(exit_on_term)}' TERM")
        return "\n".join(functions + traps) + "\n"

    def rewrite(self, argv: List[str], shell: bool) -> List[str]:
        """The argv the stand-in runs for a start body's command."""
        if not shell or len(argv) != 3:
            return argv
        command = map_guest_paths(argv[2], self.root)
        self.commands.append(command)
        return [argv[0], argv[1], self.prelude(command) + command]


def enable_agent_mode(daemon: Any) -> AgentGuest:
    guest = AgentGuest(daemon.root)
    daemon.execs.agent = guest
    daemon.agent = guest
    return guest
