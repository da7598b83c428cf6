/*
 * Tests the files written into an agent VM's /workspace: an environment script, a TOML config for
 * the codex agent, and a JSON marker recording the installed agents. render_env_file,
 * render_codex_config and render_marker produce each file's text, and agent_guest_files gathers
 * them with paths and modes in upload order. parse_agent_marker reads the marker back. The tests
 * pin exact text, the escaping that keeps hostile model names inside their quoted values, and the
 * error kinds for bad input. ownership_command and ownership_verdict cover handing /workspace to
 * uid 1000 and judging that command's outcome.
 */
#include "components/app/agents/guest_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zz::agents::guest_files_test {
namespace {

const AgentSpec kClaude{AgentKind::ClaudeCode, std::nullopt, std::nullopt};
const AgentSpec kCodex{AgentKind::Codex, std::nullopt, std::nullopt};

TEST(AgentGuestFiles, EnvironmentFileInProfileOrder) {
  auto env = render_env_file({kCodex, kClaude}, "T", "eu-west-1");
  ASSERT_TRUE(env);
  // Shared lines come first, then each profile's lines in profile order whatever the row order;
  // each profile writes its own token line, so a variable two profiles both need appears twice.
  EXPECT_EQ(*env,
            "export HOME=\"/workspace\"\n"
            "export PATH=\"/usr/local/bin:/usr/bin:/bin\"\n"
            "export AWS_REGION=\"eu-west-1\"\n"
            "export CLAUDE_CODE_USE_BEDROCK=\"1\"\n"
            "export ANTHROPIC_MODEL=\"global.anthropic.claude-opus-5\"\n"
            "export AWS_BEARER_TOKEN_BEDROCK=\"T\"\n"
            "export AWS_BEARER_TOKEN_BEDROCK=\"T\"\n"
            "export OPENAI_API_KEY=\"T\"\n");
}

TEST(AgentGuestFiles, EnvironmentValuesEscaped) {
  auto env = render_env_file({AgentSpec{AgentKind::ClaudeCode, "a\"b$c\\d`e'f\ng", std::nullopt}}, "T", "us-east-1");
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("export ANTHROPIC_MODEL=\"a\\\"b\\$c\\\\d\\`e'f\ng\"\n"), std::string::npos);
  // A NUL cannot travel in a shell string, so it is refused with InvalidArg and the message names
  // the variable at fault.
  auto nul = render_env_file({AgentSpec{AgentKind::ClaudeCode, std::string("a\0b", 3), std::nullopt}}, "T", "r");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ErrorKind::InvalidArg);
  EXPECT_NE(nul.error().message.find("ANTHROPIC_MODEL"), std::string::npos);
}

TEST(AgentGuestFiles, CodexConfigValuesAreTomlStrings) {
  // The base URL is built from the region, and every value is written as a quoted TOML string.
  EXPECT_EQ(render_codex_config(kCodex, "eu-west-1"),
            "model = \"global.openai.gpt-5.6-sol\"\n"
            "model_provider = \"bedrock\"\n"
            "model_reasoning_effort = \"medium\"\n"
            "web_search = \"disabled\"\n"
            "[model_providers.bedrock]\n"
            "name = \"Amazon Bedrock\"\n"
            "base_url = \"https://bedrock-runtime.eu-west-1.amazonaws.com/openai/v1\"\n"
            "env_key = \"OPENAI_API_KEY\"\n"
            "wire_api = \"responses\"\n");
  // A model that tries to end its string and add a line of its own stays one string.
  const std::string hostile = render_codex_config(
      AgentSpec{AgentKind::Codex, "m\"\nbase_url = \"https://evil\\\x7f", std::nullopt}, "us-east-1");
  EXPECT_EQ(hostile.substr(0, hostile.find('\n') + 1),
            "model = \"m\\\"\\u000Abase_url = \\\"https://evil\\\\\\u007F\"\n");
  // Nine newlines, the same count as the plain config, show that no extra line was injected.
  EXPECT_EQ(std::count(hostile.begin(), hostile.end(), '\n'), 9);
}

TEST(AgentGuestFiles, MarkerPrettyAndSorted) {
  auto marker = render_marker({kClaude}, "us-east-1");
  ASSERT_TRUE(marker);
  // Keys are sorted at every level with a two-space indent, the model is the effective one (the
  // default when none was given), an absent pin is written as null, and there is no trailing
  // newline.
  EXPECT_EQ(*marker,
            "{\n"
            "  \"agents\": [\n"
            "    {\n"
            "      \"agent\": \"claude-code\",\n"
            "      \"cliVersion\": null,\n"
            "      \"model\": \"global.anthropic.claude-opus-5\"\n"
            "    }\n"
            "  ],\n"
            "  \"region\": \"us-east-1\",\n"
            "  \"version\": 1\n"
            "}");
  // A byte that is not valid UTF-8 makes serialization fail, reported as Unexpected rather than
  // InvalidArg.
  auto bad = render_marker({AgentSpec{AgentKind::ClaudeCode, "\xff", std::nullopt}}, "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Unexpected);
  EXPECT_TRUE(bad.error().message.starts_with("the marker will not serialize: "));
}

TEST(AgentGuestFiles, UploadList) {
  struct Case {
    std::vector<AgentSpec> rows;
    std::vector<std::pair<std::string, std::string_view>> files;  // path, mode
  };
  // The env file is owner-only (0600) because it holds the token; the codex config appears only
  // with a codex row and sits between env and marker; the marker is world-readable (0644) and
  // always last.
  const Case cases[] = {
      {{kClaude}, {{"/workspace/.agent-env", "0600"}, {"/workspace/.agent-vm.json", "0644"}}},
      {{kCodex, kClaude},
       {{"/workspace/.agent-env", "0600"},
        {"/workspace/.codex/config.toml", "0600"},
        {"/workspace/.agent-vm.json", "0644"}}},
  };
  for (const Case& c : cases) {
    auto files = agent_guest_files(c.rows, "T", "us-east-1");
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ((*files)[i].path, c.files[i].first);
      EXPECT_EQ((*files)[i].mode, c.files[i].second);
    }
  }
  EXPECT_FALSE(agent_guest_files({}, "T", "us-east-1"));
}

TEST(AgentGuestFiles, MarkerRoundTrip) {
  const std::vector<AgentSpec> rows{AgentSpec{AgentKind::Codex, "m\"x", "0.154.0"}, kClaude};
  auto marker = render_marker(rows, "us-east-1");
  ASSERT_TRUE(marker);
  // The rows come back in profile order with the effective model written out, so a default row
  // returns with an explicit model and no longer equals kClaude.
  auto back = parse_agent_marker(*marker);
  ASSERT_TRUE(back);
  const std::vector<AgentSpec> expected{
      AgentSpec{AgentKind::ClaudeCode, "global.anthropic.claude-opus-5", std::nullopt},
      AgentSpec{AgentKind::Codex, "m\"x", "0.154.0"}};
  EXPECT_EQ(*back, expected);
}

TEST(AgentGuestFiles, MarkerRefusals) {
  struct Case {
    std::string_view bytes;
    ErrorKind kind;
    std::string message;
  };
  // Unparseable or wrongly shaped content is a Protocol error; an empty agents array parses but
  // then fails the row checks, hence InvalidArg; a non-string agent name is reported as "".
  const Case cases[] = {
      {"not json", ErrorKind::Protocol, "/workspace/.agent-vm.json is not the JSON agent-up wrote: "},
      {"[]", ErrorKind::Protocol, "/workspace/.agent-vm.json carries no `agents` array"},
      {"{\"agents\": {}}", ErrorKind::Protocol, "/workspace/.agent-vm.json carries no `agents` array"},
      {"{\"agents\": [{\"agent\": \"gemini\"}]}", ErrorKind::Protocol,
       "/workspace/.agent-vm.json names an agent this client has no profile for: \"gemini\""},
      {"{\"agents\": [{\"agent\": 1}]}", ErrorKind::Protocol,
       "/workspace/.agent-vm.json names an agent this client has no profile for: \"\""},
      {"{\"agents\": []}", ErrorKind::InvalidArg,
       "no agent named. An agent VM installs at least one of: claude-code, codex."},
  };
  for (const Case& c : cases) {
    auto parsed = parse_agent_marker(c.bytes);
    ASSERT_FALSE(parsed) << c.bytes;
    EXPECT_EQ(parsed.error().kind, c.kind);
    EXPECT_TRUE(parsed.error().message.starts_with(c.message)) << parsed.error().message;
  }
  // A row without a model key parses to no override, equal to a plain row.
  auto no_model = parse_agent_marker("{\"agents\": [{\"agent\": \"codex\", \"cliVersion\": null}]}");
  ASSERT_TRUE(no_model);
  EXPECT_EQ(no_model->front(), kCodex);
}

TEST(AgentGuestFiles, OwnershipVerdicts) {
  EXPECT_EQ(ownership_command(), "chown -R 1000:1000 /workspace");
  // Success needs an outcome, exit code 0 and no timeout.
  EXPECT_TRUE(ownership_verdict(true, 0, false, ""));
  struct Case {
    bool has_outcome;
    std::optional<std::int32_t> exit_code;
    bool timed_out;
    std::string_view stderr_text;
    std::string message;
  };
  // Exit codes render as Some(n) or None and stderr is trimmed; a timeout fails even with exit 0,
  // and with no outcome the exit code and stderr are ignored.
  const Case cases[] = {
      {true, 1, false, "chown: denied\n", "handing /workspace to uid 1000 failed (exit Some(1)): chown: denied"},
      {true, std::nullopt, false, "", "handing /workspace to uid 1000 failed (exit None): "},
      {true, 0, true, " slow ", "handing /workspace to uid 1000 failed (exit Some(0)): slow"},
      {false, std::nullopt, false, "ignored", "handing /workspace to uid 1000 failed (exit None): "},
  };
  for (const Case& c : cases) {
    auto verdict = ownership_verdict(c.has_outcome, c.exit_code, c.timed_out, c.stderr_text);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, ErrorKind::ExecFailed);
    EXPECT_EQ(verdict.error().message, c.message);
  }
}

}  // namespace
}  // namespace zz::agents::guest_files_test
