/*
 * Tests how a prompt request is assembled. prompt_options_from_args validates a timeout, an exec
 * id, a permission mode and a group-reaping flag into PromptOptions. prompt_start_request combines
 * an agent row, a task and those options into a start request, whose JSON body session::start_body
 * renders. The refusals cover blank tasks, tasks holding a NUL, a task one agent cannot receive,
 * and a zero timeout.
 */
#include "components/app/agents/prompt.hpp"

#include <gtest/gtest.h>

namespace zz::agents::prompt_test {
namespace {

const AgentSpec kClaude{AgentKind::ClaudeCode, std::nullopt, std::nullopt};
const AgentSpec kCodex{AgentKind::Codex, std::nullopt, std::nullopt};

TEST(AgentPrompt, OptionsFromArgs) {
  // With no timeout the options hold none, and "agent-default" leaves unrestricted off.
  auto plain = prompt_options_from_args(std::nullopt, std::nullopt, "agent-default", false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->timeout);
  EXPECT_FALSE(plain->unrestricted);
  auto open = prompt_options_from_args(1.5, "my id", "unrestricted", true);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->timeout, (TimeSpan{1, 500'000'000}));
  EXPECT_TRUE(open->unrestricted && open->reap_group_on_exit);
  EXPECT_EQ(open->exec_id, "my id");
  struct Case {
    std::optional<double> timeout;
    std::string_view mode;
    std::string message_start;
  };
  // The mode must match exactly; when both timeout and mode are bad, the timeout error wins
  // because it is checked first.
  const Case cases[] = {
      {-1.0, "Unrestricted", "-1"},  // the duration is checked first
      {std::nullopt, "Agent-default", "permission mode must be agent-default or unrestricted"},
      {std::nullopt, "unrestricted ", "permission mode must be agent-default or unrestricted"},
  };
  for (const Case& c : cases) {
    auto refused = prompt_options_from_args(c.timeout, std::nullopt, c.mode, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArg);
    EXPECT_TRUE(refused.error().message.starts_with(c.message_start)) << refused.error().message;
  }
}

TEST(AgentPrompt, StartRequest) {
  PromptOptions options;
  options.reap_group_on_exit = true;
  auto request = prompt_start_request(kCodex, " it's $(x); `y`\n ", options, "x-1");
  ASSERT_TRUE(request);
  // The task is single-quoted for the shell and then JSON-escaped, so its ' becomes '\\'' in the
  // body; the command runs as uid and gid 1000 in /workspace with an empty env, and an unset
  // timeout is null.
  EXPECT_EQ(session::start_body(*request),
            "{\"exec_id\":\"x-1\",\"command\":[\". /workspace/.agent-env && codex exec --skip-git-repo-check -s "
            "workspace-write -- ' it'\\\\''s $(x); `y`\\n '\"],\"shell\":true,\"cwd\":\"/workspace\",\"env\":{},"
            "\"user\":1000,\"group\":1000,\"timeout_sec\":null,\"stdin\":false,\"reap_group_on_exit\":true,"
            "\"inherit_image_env\":false}");
  options.timeout = TimeSpan{2, 250'000'000};
  options.unrestricted = true;
  auto timed = prompt_start_request(kClaude, "go", options, "x-2");
  ASSERT_TRUE(timed);
  // The span of 2 s plus 250 ms is sent as 2.25 seconds.
  EXPECT_EQ(timed->timeout_sec, 2.25);
  EXPECT_EQ(timed->command.front(), ". /workspace/.agent-env && claude -p --dangerously-skip-permissions -- 'go'");
}

TEST(AgentPrompt, Refusals) {
  PromptOptions zero;
  zero.timeout = TimeSpan{};
  struct Case {
    std::string task;
    PromptOptions options;
    std::string message_start;
    AgentSpec spec = kClaude;
  };
  // Tasks of only whitespace count as empty, a NUL is refused, a zero timeout is refused, and a
  // bare "-" is refused only for codex, whose exec command reads it specially.
  const Case cases[] = {
      {" \t\n", {}, "the task is empty. An agent prompted with nothing answers with nothing"},
      {"\xE3\x80\x80\xC2\xA0", {}, "the task is empty."},
      {std::string("a\0b", 3), {}, "the task holds a NUL character"},
      {"go", zero, "execution timeout must be positive"},
      {"-", {}, "the task \"-\" cannot reach codex as a prompt: codex exec reads a prompt of \"-\" as", kCodex},
  };
  for (const Case& c : cases) {
    auto refused = prompt_start_request(c.spec, c.task, c.options, "x-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArg);
    EXPECT_TRUE(refused.error().message.starts_with(c.message_start)) << refused.error().message;
  }
}

}  // namespace
}  // namespace zz::agents::prompt_test
