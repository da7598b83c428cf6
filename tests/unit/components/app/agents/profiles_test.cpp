/*
 * Tests the per-agent profile table and the helpers built on it. These parse agent names, resolve
 * the effective model, validate a list of agent rows and their CLI pins, order rows by profile,
 * and compose the headless command each agent runs. shell_single_quote, tested last, produces the
 * quoted form that headless_command expects its task in.
 */
#include "components/app/agents/profiles.hpp"

#include <gtest/gtest.h>

#include "components/app/agents/shell_quote.hpp"

namespace zz::agents::profiles_test {
namespace {

const AgentSpec kClaude{AgentKind::ClaudeCode, std::nullopt, std::nullopt};
const AgentSpec kCodex{AgentKind::Codex, std::nullopt, std::nullopt};

TEST(AgentProfiles, KindNamesMatchExactly) {
  struct Case {
    std::string_view text;
    std::optional<AgentKind> kind;
  };
  // Matching is exact: a case change, a leading or trailing space and the empty string all fail.
  const Case cases[] = {{"claude-code", AgentKind::ClaudeCode}, {"codex", AgentKind::Codex},
                        {"Claude-Code", std::nullopt},          {" codex", std::nullopt},
                        {"codex ", std::nullopt},               {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_agent_kind(c.text), c.kind) << c.text;
  // The refusal quotes the input with its own quotes escaped.
  auto refused = agent_kind_from_str("Claude-\"Code\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(refused.error().message,
            "unknown agent \"Claude-\\\"Code\\\"\". An agent VM installs one or both of: claude-code, codex.");
}

TEST(AgentProfiles, EffectiveModel) {
  EXPECT_EQ(agent_model(kCodex), "global.openai.gpt-5.6-sol");
  EXPECT_EQ(agent_model(kClaude), "global.anthropic.claude-opus-5");
  // An override replaces the default even when empty; the effective model is not checked for
  // content.
  EXPECT_EQ(agent_model(AgentSpec{AgentKind::Codex, "", std::nullopt}), "");
  // Naming the default model explicitly still differs from leaving it unset, because equality
  // compares the override field as given.
  EXPECT_NE(kClaude, (AgentSpec{AgentKind::ClaudeCode, "global.anthropic.claude-opus-5", std::nullopt}));
}

TEST(AgentProfiles, RowChecks) {
  const std::string twice =
      "the agent claude-code is named twice; one row per agent, because a second row would be a second model for "
      "the same CLI.";
  struct Case {
    std::vector<AgentSpec> rows;
    std::string message;  // empty: accepted
  };
  // Duplicates are found by kind, so a second row with a different model is refused just the same.
  const Case cases[] = {
      {{}, "no agent named. An agent VM installs at least one of: claude-code, codex."},
      {{kClaude}, ""},
      {{kCodex, kClaude}, ""},
      {{kClaude, kCodex, kClaude}, twice},
      {{kClaude, AgentSpec{AgentKind::ClaudeCode, "other", std::nullopt}}, twice},
  };
  for (const Case& c : cases) {
    auto checked = check_agent_rows(c.rows);
    if (c.message.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidArg);
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

TEST(AgentProfiles, RowsInProfileOrder) {
  const std::vector<AgentSpec> rows{kCodex, kClaude};
  EXPECT_EQ(agent_names_joined(rows), "claude-code-codex");
  // sorted_agent_refs returns pointers into the given vector ordered by profile; claude-code sorts
  // first, so the front is the second row's address.
  EXPECT_EQ(sorted_agent_refs(rows).front(), &rows[1]);
  auto missing = spec_for_agent({kCodex}, AgentKind::ClaudeCode);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "this VM carries codex, not claude-code.");
  EXPECT_EQ(*spec_for_agent(rows, AgentKind::Codex), kCodex);
  EXPECT_EQ(default_agent_specs(), std::vector<AgentSpec>{kClaude});
}

TEST(AgentProfiles, HeadlessCommands) {
  // Each command sources the environment file, then runs the CLI with the already-quoted task
  // after "--" so a leading dash is not read as an option; unrestricted swaps the sandbox or tool
  // allowlist for the agent's bypass switch.
  EXPECT_EQ(headless_command(AgentKind::Codex, "'<TASK>'", false),
            ". /workspace/.agent-env && codex exec --skip-git-repo-check -s workspace-write -- '<TASK>'");
  EXPECT_EQ(headless_command(AgentKind::Codex, "'t'", true),
            ". /workspace/.agent-env && codex exec --skip-git-repo-check "
            "--dangerously-bypass-approvals-and-sandbox -- 't'");
  EXPECT_EQ(headless_command(AgentKind::ClaudeCode, "'t'", false),
            ". /workspace/.agent-env && claude -p --allowedTools Bash,Read,Edit,Write,Grep,Glob -- 't'");
  EXPECT_EQ(headless_command(AgentKind::ClaudeCode, "'t'", true),
            ". /workspace/.agent-env && claude -p --dangerously-skip-permissions -- 't'");
}

TEST(AgentProfiles, CliVersionPins) {
  struct Case {
    std::optional<std::string> pin;
    bool accepted;
  };
  // Accepted pins here use letters, digits and . - + _ within 64 characters; empty, 65 characters,
  // shell operators, command substitution and a trailing newline are all refused.
  const Case cases[] = {{std::nullopt, true},        {"0.154.0", true},  {"latest", true},
                        {"1.0.0-beta.2+b_1", true},  {"", false},        {"1.0 && curl x", false},
                        {"1.0;rm", false},           {"$(id)", false},   {std::string(64, '1'), true},
                        {std::string(65, '1'), false}, {"1.0\n", false}};
  for (const Case& c : cases) {
    auto checked = check_cli_version(AgentSpec{AgentKind::Codex, std::nullopt, c.pin});
    EXPECT_EQ(checked.has_value(), c.accepted) << c.pin.value_or("<none>");
    if (!checked) {
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidArg);
    }
  }
}

TEST(ShellQuote, SingleQuotes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // Each single quote becomes '\'' (close, escaped quote, reopen), so "it's" gives 'it'\''s';
  // everything else, newlines and $ included, stays literal inside the quotes.
  const Case cases[] = {{"", "''"},
                        {"it's done", "'it'\\''s done'"},
                        {" $(x) `y`; \\ \n ", "' $(x) `y`; \\ \n '"},
                        {"''", "''\\'''\\'''"}};
  for (const Case& c : cases) EXPECT_EQ(shell_single_quote(c.text), c.quoted);
}

}  // namespace
}  // namespace zz::agents::profiles_test
