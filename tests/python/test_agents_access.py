"""Installing Bedrock access and prompting agents in an agent-mode VM: the guest files byte for byte,
the ownership command, the guest's real shell sourcing the environment file, the fake CLIs' argv and
variables, failures, refreshes, the marker read back, and the prompt's quoting and options."""

import asyncio
import json
import re
import threading

import pytest

import zezoruzi as z
from agents_support import CLAUDE, CODEX, REGION, explicit_token, guest_file, guest_mode, launched, root_of
from fakes.daemon import Script

ENV = "/workspace/.agent-env"
CONFIG = "/workspace/.codex/config.toml"
MARKER = "/workspace/.agent-vm.json"
EXEC_ID = re.compile(r"^x-[0-9a-f]{16}$")


def env_file(token: str, region: str, claude_model=None, codex=False, claude=True) -> bytes:
    def q(v):
        return '"' + "".join("\\" + c if c in '"$\\`' else c for c in v) + '"'
    lines = [("HOME", "/workspace"), ("PATH", "/usr/local/bin:/usr/bin:/bin"), ("AWS_REGION", region)]
    if claude:
        lines += [("CLAUDE_CODE_USE_BEDROCK", "1"), ("ANTHROPIC_MODEL", claude_model or "global.anthropic.claude-opus-5"),
                  ("AWS_BEARER_TOKEN_BEDROCK", token)]
    if codex:
        lines += [("AWS_BEARER_TOKEN_BEDROCK", token), ("OPENAI_API_KEY", token)]
    return "".join(f"export {k}={q(v)}\n" for k, v in lines).encode()


def starts(fake):
    return fake.daemon.execs.start_bodies


# ---- installation -----------------------------------------------------------------------------

def test_install_access_writes_three_files_and_hands_over_the_workspace(control_plane):
    vm, session, fake = launched(control_plane, [CODEX, CLAUDE])
    token = explicit_token(z.Region.eu_west_1())
    assert vm.install_access(token=token, ttl_seconds=-5.0).expose() == token.expose()  # ttl unused with a token
    text = token.expose()
    assert guest_file(fake, ENV) == env_file(text, "eu-west-1", codex=True)
    assert guest_file(fake, CONFIG) == (
        b'model = "global.openai.gpt-5.6-sol"\nmodel_provider = "bedrock"\nmodel_reasoning_effort = "medium"\n'
        b'web_search = "disabled"\n[model_providers.bedrock]\nname = "Amazon Bedrock"\n'
        b'base_url = "https://bedrock-runtime.eu-west-1.amazonaws.com/openai/v1"\nenv_key = "OPENAI_API_KEY"\n'
        b'wire_api = "responses"\n')
    marker = json.loads(guest_file(fake, MARKER))
    assert marker == {"agents": [{"agent": "claude-code", "cliVersion": None, "model": "global.anthropic.claude-opus-5"},
                                 {"agent": "codex", "cliVersion": None, "model": "global.openai.gpt-5.6-sol"}],
                      "region": "eu-west-1", "version": 1}
    assert [guest_mode(fake, p) for p in (ENV, CONFIG, MARKER)] == [0o600, 0o600, 0o644]
    puts = [r.path for r in fake.daemon.received() if r.method == "PUT"]
    assert len(puts) == 3 and all(p.startswith("/v1/fs/file?") for p in puts)
    chown = starts(fake)[-1]
    assert chown["command"] == ["chown -R 1000:1000 /workspace"] and chown["shell"] is True
    assert chown["user"] == 0 and chown["timeout_sec"] == 60.0 and chown.get("cwd") is None
    assert EXEC_ID.match(chown["exec_id"])
    assert fake.daemon.agent.calls("chown")[0]["argv"] == ["-R", "1000:1000", str(root_of(fake)) + "/workspace"]


def test_claude_alone_uploads_two_files(control_plane):
    vm, session, fake = launched(control_plane)
    token = explicit_token()
    z.install_agent_access(session, [CLAUDE], token)
    assert guest_file(fake, ENV) == env_file(token.expose(), "us-east-1")
    assert not (root_of(fake) / "workspace/.codex").exists()
    assert len([r for r in fake.daemon.received() if r.method == "PUT"]) == 2
    assert guest_file(fake, MARKER).count(b"\n") == 10 and not guest_file(fake, MARKER).endswith(b"\n")
    vm.terminate()


HOSTILE_MODEL = 'a"b$HOME\\c`id`d\ne\'f'


def test_the_guest_shell_sees_every_value_exactly(control_plane):
    vm, session, fake = launched(control_plane, [z.AgentSpec("claude-code", model=HOSTILE_MODEL), CODEX])
    token = explicit_token()
    vm.install_access(token=token)
    result = vm.prompt_sync("claude-code", "hello")
    assert result.exit_code == 0, result.stderr
    seen = fake.daemon.agent.calls("claude")[0]["env"]
    assert seen == {"HOME": "/workspace", "PATH": "/usr/local/bin:/usr/bin:/bin", "AWS_REGION": "us-east-1",
                    "CLAUDE_CODE_USE_BEDROCK": "1", "ANTHROPIC_MODEL": HOSTILE_MODEL,
                    "AWS_BEARER_TOKEN_BEDROCK": token.expose(), "OPENAI_API_KEY": token.expose()}
    assert [r.path for r in fake.daemon.received() if token.expose() in r.path] == []
    vm.terminate()


def test_a_hostile_codex_model_stays_one_toml_string(control_plane):
    vm, session, fake = launched(control_plane, [z.AgentSpec("codex", model='m"\nbase_url = "https://evil')])
    vm.install_access(token=explicit_token())
    config = guest_file(fake, CONFIG).decode()
    assert config.splitlines()[0] == 'model = "m\\"\\u000Abase_url = \\"https://evil"'
    assert [line for line in config.splitlines() if line.startswith("base_url")] == [
        'base_url = "https://bedrock-runtime.us-east-1.amazonaws.com/openai/v1"']
    vm.terminate()


@pytest.mark.parametrize("behaviour, shown", [
    (dict(exit=1, stderr="chown: changing ownership: denied\n"), "(exit Some(1)): chown: changing ownership: denied"),
    (dict(signal=9), "(exit None): "),
    (dict(sleep=30, deadline=0.5, exit_on_term=0, stderr="slow\n"), "(exit Some(0)): slow"),
])
def test_a_failed_ownership_command(control_plane, behaviour, shown):
    vm, session, fake = launched(control_plane)
    fake.daemon.agent.behave("chown", **behaviour)
    token = explicit_token()
    with pytest.raises(z.ExecFailedError) as e:
        vm.install_access(token=token)
    # The first line is the message; a shell whose child died says so on a line of its own.
    assert str(e.value).split("\n")[0] == "handing /workspace to uid 1000 failed " + shown
    assert token.expose() not in str(e.value) and token.expose() not in repr(vm)
    vm.terminate()


def test_a_failed_upload_stops_before_chown(control_plane):
    vm, session, fake = launched(control_plane)
    fake.daemon.script("/v1/fs/file", Script(), Script(status=400, body=b'{"error":"bad_request","message":"no"}'))
    token = explicit_token()
    with pytest.raises(z.KestrunError) as e:
        vm.install_access(token=token)
    assert token.expose() not in str(e.value)
    assert fake.daemon.agent.calls("chown") == []
    assert (root_of(fake) / "workspace/.agent-env").exists() and not (root_of(fake) / "workspace/.agent-vm.json").exists()
    vm.terminate()


def test_a_fresh_token_overwrites(control_plane):
    vm, session, fake = launched(control_plane)
    first = vm.install_access(token=explicit_token(secret="one"))
    second = vm.install_access(token=explicit_token(secret="two"))
    assert first.expose() != second.expose()
    assert guest_file(fake, ENV) == env_file(second.expose(), "us-east-1")
    assert len(fake.daemon.agent.calls("chown")) == 2
    ids = [b["exec_id"] for b in starts(fake) if b["command"] == ["chown -R 1000:1000 /workspace"]]
    assert len(set(ids)) == 2
    vm.terminate()


def test_install_access_mints_from_the_chain(control_plane):
    vm, session, fake = launched(control_plane)
    token = vm.install_access(ttl_seconds=600)
    assert token.region == REGION and token.expose().startswith("bedrock-api-key-")
    assert guest_file(fake, ENV) == env_file(token.expose(), "us-east-1")
    token = asyncio.run(vm.install_access_async())
    assert guest_file(fake, ENV) == env_file(token.expose(), "us-east-1")
    with pytest.raises(z.InvalidArgError, match="is not a duration"):
        vm.install_access(ttl_seconds=-1.0)
    vm.terminate()


def test_install_access_before_launch(control_plane, monkeypatch):
    vm = z.AgentVm(REGION)
    with pytest.raises(z.PreconditionError) as e:
        vm.install_access(token=explicit_token())
    assert str(e.value) == "this agent VM has not been launched; call `launch` first."
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(z.CredentialsError, match="no credentials provider resolved"):
        vm.install_access()
    assert control_plane.calls() == []


def test_installed_agents_round_trip_and_refusals(control_plane):
    vm, session, fake = launched(control_plane, [CODEX, z.AgentSpec("claude-code", model="m", cli_version="1.2")])
    with pytest.raises(z.PreconditionError) as e:
        z.installed_agents(session)
    assert str(e.value).startswith("/workspace/.agent-vm.json is not in this VM, so it was not provisioned")
    vm.install_access(token=explicit_token())
    agents = z.installed_agents(session)
    assert agents == [z.AgentSpec("claude-code", model="m", cli_version="1.2"),
                      z.AgentSpec("codex", model="global.openai.gpt-5.6-sol")]
    assert asyncio.run(z.installed_agents_async(session)) == agents
    marker = root_of(fake) / "workspace/.agent-vm.json"
    for text, kind, message in [
        ('{"agents": []}', z.InvalidArgError, "no agent named."),
        ('{"agents": [{"agent": "gemini"}]}', z.ProtocolError,
         '/workspace/.agent-vm.json names an agent this client has no profile for: "gemini"'),
        ("not json", z.ProtocolError, "/workspace/.agent-vm.json is not the JSON agent-up wrote: "),
        ('{"agents": 1}', z.ProtocolError, "/workspace/.agent-vm.json carries no `agents` array"),
    ]:
        marker.write_text(text)
        with pytest.raises(kind) as e:
            z.installed_agents(session)
        assert str(e.value).startswith(message)
    marker.write_text('{"agents": [{"agent": "codex"}]}')
    assert z.installed_agents(session) == [z.AgentSpec("codex")]
    vm.terminate()


def test_module_install_awaited_and_typed(control_plane):
    vm, session, fake = launched(control_plane)
    asyncio.run(z.install_agent_access_async(session, [CODEX], explicit_token()))
    assert (root_of(fake) / "workspace/.codex/config.toml").exists()
    with pytest.raises(TypeError, match="token"):
        z.install_agent_access(session, [CODEX], "token")
    with pytest.raises(TypeError, match="agents"):
        z.install_agent_access(session, ["codex"], explicit_token())
    vm.terminate()
    with pytest.raises(z.PreconditionError, match="holds no session"):
        z.install_agent_access(session, [CODEX], explicit_token())


# ---- prompts ------------------------------------------------------------------------------------

HOSTILE_TASKS = ["it's done", "$(touch pwned1)", "`touch pwned2`", "a; touch pwned3", "a\ntouch pwned4",
                 "  spaced  ", "'\"'\"\\", "tab\there"]


def test_hostile_tasks_reach_the_cli_as_one_argument(control_plane):
    vm, session, fake = launched(control_plane, [CLAUDE, CODEX])
    vm.install_access(token=explicit_token())
    handles = [(vm.prompt("claude-code", task, exec_id=f"c{i}"),
                vm.prompt("codex", task, exec_id=f"x{i}", permission_mode="unrestricted"))
               for i, task in enumerate(HOSTILE_TASKS)]
    assert all(h.wait(timeout=30).exit_code == 0 for pair in handles for h in pair)
    claude = sorted(fake.daemon.agent.calls("claude"), key=lambda c: HOSTILE_TASKS.index(c["argv"][-1]))
    codex = sorted(fake.daemon.agent.calls("codex"), key=lambda c: HOSTILE_TASKS.index(c["argv"][-1]))
    assert [c["argv"] for c in claude] == [["-p", "--allowedTools", "Bash,Read,Edit,Write,Grep,Glob", "--", t]
                                           for t in HOSTILE_TASKS]
    assert [c["argv"] for c in codex] == [["exec", "--skip-git-repo-check",
                                           "--dangerously-bypass-approvals-and-sandbox", "--", t] for t in HOSTILE_TASKS]
    assert not list(root_of(fake).rglob("pwned*"))
    vm.terminate()


OPTION_LIKE_TASKS = ["--dangerously-skip-permissions", "--dangerously-bypass-approvals-and-sandbox", "-", "--",
                     "-p", "--model=x", "-s danger-full-access"]
# What each CLI makes of its options in each mode, whatever the task.
MODE_OPTIONS = {
    ("claude-code", "agent-default"): {"-p": True, "--allowedTools": ["Bash,Read,Edit,Write,Grep,Glob"]},
    ("claude-code", "unrestricted"): {"-p": True, "--dangerously-skip-permissions": True},
    ("codex", "agent-default"): {"--skip-git-repo-check": True, "-s": "workspace-write"},
    ("codex", "unrestricted"): {"--skip-git-repo-check": True, "--dangerously-bypass-approvals-and-sandbox": True},
}
TOOL = {"claude-code": "claude", "codex": "codex"}
# codex exec reads a prompt of "-" as "take the prompt from standard input", "--" or not.
REFUSED = {("codex", "-"): 'the task "-" cannot reach codex as a prompt'}


def test_an_option_like_task_reaches_the_cli_only_as_its_prompt(control_plane):
    vm, session, fake = launched(control_plane, [CLAUDE, CODEX])
    vm.install_access(token=explicit_token())
    seen, expected = [], []
    for (agent, mode), options in MODE_OPTIONS.items():
        for task in OPTION_LIKE_TASKS:
            case = (agent, mode, task)
            sent, calls = len(starts(fake)), len(fake.daemon.agent.calls(TOOL[agent]))
            try:
                vm.prompt_sync(agent, task, permission_mode=mode, timeout=30.0)
            except z.InvalidArgError as e:
                seen.append((case, str(e).split(":")[0], len(starts(fake)) - sent))
            else:
                call = fake.daemon.agent.calls(TOOL[agent])[calls]
                seen.append((case, call["prompt"], call["options"], call["error"]))
            refusal = REFUSED.get((agent, task))
            expected.append((case, refusal, 0) if refusal else (case, task, options, None))
    assert seen == expected
    vm.terminate()


def test_prompt_start_bodies(control_plane):
    vm, session, fake = launched(control_plane, [CLAUDE, CODEX])
    vm.install_access(token=explicit_token())
    handle = vm.prompt("codex", "t", exec_id="my id/1", reap_group_on_exit=True)
    assert handle.exec_id == "my id/1"
    assert handle.wait().exit_code == 0
    body = starts(fake)[-1]
    assert body == {"exec_id": "my id/1",
                    "command": [". /workspace/.agent-env && codex exec --skip-git-repo-check -s workspace-write -- 't'"],
                    "shell": True, "cwd": "/workspace", "env": {}, "user": 1000, "group": 1000, "timeout_sec": None,
                    "stdin": False, "reap_group_on_exit": True, "inherit_image_env": False}
    vm.prompt_sync("claude-code", "t", permission_mode="unrestricted")
    body = starts(fake)[-1]
    assert body["timeout_sec"] == 900.0 and EXEC_ID.match(body["exec_id"])
    assert body["command"] == [". /workspace/.agent-env && claude -p --dangerously-skip-permissions -- 't'"]
    vm.prompt("claude-code", "t", timeout_sec=1.5).wait()
    assert starts(fake)[-1]["timeout_sec"] == 1.5
    h = z.prompt_agent(session, CODEX, "t", timeout_sec=2.0)
    assert h.wait().exit_code == 0 and starts(fake)[-1]["timeout_sec"] == 2.0
    vm.terminate()


def test_prompt_refusals_leave_no_request(control_plane):
    vm, session, fake = launched(control_plane, [CLAUDE])
    before = len(starts(fake))
    cases = [
        (lambda: vm.prompt("codex", "t"), z.InvalidArgError, "this VM carries claude-code, not codex."),
        (lambda: vm.prompt("Codex", "t"), z.InvalidArgError, 'unknown agent "Codex".'),
        (lambda: vm.prompt("claude-code", " \t\n"), z.InvalidArgError, "the task is empty."),
        (lambda: vm.prompt("claude-code", "a\0b"), z.InvalidArgError, "the task holds a NUL character"),
        (lambda: vm.prompt("claude-code", "t", timeout_sec=0), z.InvalidArgError,
         "execution timeout must be positive"),
        (lambda: vm.prompt("claude-code", "t", timeout_sec=-1.0), z.InvalidArgError, "is not a duration"),
        (lambda: vm.prompt("claude-code", "t", permission_mode="Unrestricted"), z.InvalidArgError,
         "permission mode must be agent-default or unrestricted"),
        (lambda: vm.prompt_sync("claude-code", "t", timeout=0.0), z.InvalidArgError, "must be positive"),
        (lambda: z.prompt_agent(session, CODEX, ""), z.InvalidArgError, "the task is empty."),
        (lambda: asyncio.run(vm.prompt_async("codex", "t")), z.InvalidArgError, "this VM carries"),
        (lambda: asyncio.run(vm.prompt_sync_async("claude-code", "   ")), z.InvalidArgError, "the task is empty."),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as e:
            call()
        assert text in str(e.value)
    with pytest.raises(TypeError):
        vm.prompt_sync("claude-code", "t", timeout=None)
    assert len(starts(fake)) == before
    vm.terminate()
    with pytest.raises(z.PreconditionError, match="has not been launched; call `launch` first"):
        vm.prompt("claude-code", "t")


def test_cli_failures_come_back_as_results(control_plane):
    vm, session, fake = launched(control_plane, [CLAUDE])
    vm.install_access(token=explicit_token())
    fake.daemon.agent.behave("claude", exit=3, stderr="model refused\n")
    result = vm.prompt_sync("claude-code", "t")
    assert (result.exit_code, result.stderr) == (3, "model refused\n")
    fake.daemon.agent.behave("claude", sleep=30)
    # The budget bounds the client's wait too: a daemon that does not end the exec in time leaves
    # the client with its Timeout, and the exec untouched.
    fake.daemon.execs.ignore_timeout = True
    with pytest.raises(z.TimeoutError, match="was still running after 1s"):
        vm.prompt_sync("claude-code", "t", timeout=1.0)
    fake.daemon.execs.ignore_timeout = False
    assert vm.prompt("claude-code", "t", timeout_sec=0.5).wait(timeout=30).timed_out
    vm.terminate()


def test_a_prompt_without_installed_access_fails_in_the_guest(control_plane):
    vm, session, fake = launched(control_plane)
    result = vm.prompt_sync("claude-code", "t")
    assert result.exit_code != 0 and fake.daemon.agent.calls("claude") == []
    vm.terminate()


def test_exec_ids_are_unique_across_threads(control_plane):
    vm, session, fake = launched(control_plane, [CLAUDE])
    vm.install_access(token=explicit_token())
    ids, lock = [], threading.Lock()

    def work():
        for _ in range(5):
            h = z.prompt_agent(session, CLAUDE, "t")
            with lock:
                ids.append(h.exec_id)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(ids) == 30 == len(set(ids)) and all(EXEC_ID.match(i) for i in ids)
    vm.terminate()


def test_prompts_awaited(control_plane):
    vm, session, fake = launched(control_plane, [CLAUDE, CODEX])
    vm.install_access(token=explicit_token())

    async def main():
        handle = await vm.prompt_async("codex", "a")
        result = await vm.prompt_sync_async("claude-code", "b", timeout=30.0)
        other = await z.prompt_agent_async(session, CLAUDE, "c")
        return await handle.wait_async(), result, await other.wait_async()

    first, second, third = asyncio.run(main())
    assert [r.exit_code for r in (first, second, third)] == [0, 0, 0]
    assert [c["argv"][-1] for c in fake.daemon.agent.calls("codex")] == ["a"]
    vm.terminate()
