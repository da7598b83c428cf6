// The coding agents this client installs, the fixed facts it keeps about each, one requested agent
// (a kind, an optional model override, an optional CLI pin), the checks every list of agent rows
// passes, and the fixed guest layout the agent layer writes into. Pure: no network, no file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/error.hpp"

namespace zz::agents {

// The value order is the profile order: claude-code before codex wherever agents are listed.
enum class AgentKind : std::uint8_t { ClaudeCode = 0, Codex = 1 };
inline constexpr std::array<AgentKind, 2> kAgentKinds = {AgentKind::ClaudeCode, AgentKind::Codex};

struct AgentProfile {
  std::string_view name;
  std::string_view npm_package;
  std::string_view default_model;  // a Bedrock inference-profile identifier
  std::string_view verified;       // when, where and with which release the default model was tried
};

const AgentProfile& agent_profile(AgentKind kind);
std::string_view agent_kind_name(AgentKind kind);

// One requested agent. Neither text is checked here: any string, the empty one included, is kept.
struct AgentSpec {
  AgentKind kind = AgentKind::ClaudeCode;
  std::optional<std::string> model;
  std::optional<std::string> cli_version;
  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

// Exact byte equality with a kind's name: no trimming, no case folding.
std::optional<AgentKind> parse_agent_kind(std::string_view text);
// InvalidArg "unknown agent \"...\". An agent VM installs one or both of: claude-code, codex."
Result<AgentKind> agent_kind_from_str(std::string_view text);

// The override when present (even empty), else the profile's default model.
std::string agent_model(const AgentSpec& spec);

// At least one row and at most one per kind; InvalidArg otherwise.
Status check_agent_rows(const std::vector<AgentSpec>& rows);

// The rows sorted by kind, stably.
std::vector<const AgentSpec*> sorted_agent_refs(const std::vector<AgentSpec>& rows);

// The kinds' names in profile order joined by "-": "claude-code-codex".
std::string agent_names_joined(const std::vector<AgentSpec>& rows);

// The first row of `kind`, or InvalidArg "this VM carries {names}, not {kind}.".
Result<AgentSpec> spec_for_agent(const std::vector<AgentSpec>& rows, AgentKind kind);

// One claude-code row with no override and no pin.
std::vector<AgentSpec> default_agent_specs();

// A CLI version pin goes into an npm command line: 1 to 64 ASCII letters, digits, ".", "+", "-", "_"
// (versions and dist-tags). InvalidArg naming the pin otherwise.
Status check_cli_version(const AgentSpec& spec);

// The guest layout of the agent layer.
inline constexpr std::uint32_t kAgentUid = 1000;
inline constexpr std::uint32_t kAgentGid = 1000;
inline constexpr std::string_view kWorkdir = "/workspace";
inline constexpr std::string_view kEnvFile = "/workspace/.agent-env";
inline constexpr std::string_view kCodexConfigFile = "/workspace/.codex/config.toml";
inline constexpr std::string_view kMarkerFile = "/workspace/.agent-vm.json";
inline constexpr std::uint32_t kDefaultMemoryMib = 1024;
inline constexpr std::uint64_t kDefaultPromptTimeoutSecs = 900;
inline constexpr std::uint64_t kMaxTokenLifetimeSecs = 43200;

// The CLI line of `kind` with the already-quoted task in its slot, last and behind "--".
std::string headless_command_line(AgentKind kind, std::string_view quoted_task, bool unrestricted);
// A task that the CLI of `kind` would read as something other than its prompt even behind "--"
// (codex exec takes "-" for "read standard input"): InvalidArg saying how to rephrase it.
Status check_task_for_cli(AgentKind kind, std::string_view task);
// ". /workspace/.agent-env && " followed by the CLI line.
std::string headless_command(AgentKind kind, std::string_view quoted_task, bool unrestricted);

}  // namespace zz::agents
