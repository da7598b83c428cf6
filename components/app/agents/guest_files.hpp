// The files that give the agents in a VM their Bedrock access, and the marker that records which
// agents a VM was provisioned with: rendered and read here, moved by the installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/app/agents/profiles.hpp"
#include "components/core/prelude/error.hpp"

namespace zz::agents {

struct GuestFile {
  std::string path;
  std::string content;
  std::string_view mode;  // "0600" or "0644"
};

// "export KEY=\"value\"\n" per entry, with `"`, `$`, `\` and backquote escaped by a backslash.
// A value holding NUL is refused: no shell file carries it.
Result<std::string> render_env_file(const std::vector<AgentSpec>& rows, std::string_view token,
                                     std::string_view region);

// Codex's nine-line configuration for the codex row's model and the token's region. The values are
// TOML basic strings, so no model can add a line of its own (a `base_url` sending the token away).
std::string render_codex_config(const AgentSpec& codex_row, std::string_view region);

// "https://bedrock-runtime.{region}.amazonaws.com".
std::string bedrock_runtime_base(std::string_view region);

// The marker: sorted keys, two-space pretty form, no final newline. Unexpected when a text will
// not serialise.
Result<std::string> render_marker(const std::vector<AgentSpec>& rows, std::string_view region);

// The upload list of one installation: the environment file, Codex's configuration when a codex row
// is present, the marker. The rows' checks come first.
Result<std::vector<GuestFile>> agent_guest_files(const std::vector<AgentSpec>& rows, std::string_view token,
                                                 std::string_view region);

// The rows a marker records. Protocol for a marker that is not the JSON installation writes, the
// row checks' InvalidArg for an empty or repeated list.
Result<std::vector<AgentSpec>> parse_agent_marker(std::string_view bytes);

// The agent-up advice for a VM without a marker (Precondition).
Error marker_missing_error();

// "chown -R 1000:1000 /workspace".
std::string ownership_command();

// Nothing when the ownership command exited 0 in time; ExecFailed "handing /workspace to uid 1000
// failed (exit Some(n)|None): {stderr trimmed}" otherwise.
Status ownership_verdict(bool has_outcome, std::optional<std::int32_t> exit_code, bool timed_out,
                         std::string_view stderr_text);

}  // namespace zz::agents
