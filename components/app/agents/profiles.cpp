/*
 * Holds the fixed profile table and the pure helpers over agent rows. These cover kind names and
 * parsing, model defaulting, row and pin checks, kind-ordered iteration, and the headless CLI
 * lines a launch runs. Every lookup indexes kProfiles by the enum's value, so the table rows must
 * stay in enum order.
 */
#include "components/app/agents/profiles.hpp"

#include <algorithm>

#include "platform/codec/text.hpp"

namespace zz::agents {
namespace {

// Row i describes AgentKind value i: claude-code at 0, codex at 1.
constexpr std::array<AgentProfile, 2> kProfiles = {{
    {"claude-code", "@anthropic-ai/claude-code", "global.anthropic.claude-opus-5",
     "2026-09-10, us-east-1, @anthropic-ai/claude-code latest on that date"},
    {"codex", "@openai/codex", "global.openai.gpt-5.6-sol",
     "2026-09-10, us-east-1, @openai/codex 0.154.0, bedrock-runtime host"},
}};

constexpr std::size_t kMaxPinLength = 64;

bool is_pin_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-' || c == '_';
}

}  // namespace

const AgentProfile& agent_profile(AgentKind kind) { return kProfiles[static_cast<std::size_t>(kind)]; }
std::string_view agent_kind_name(AgentKind kind) { return agent_profile(kind).name; }

std::optional<AgentKind> parse_agent_kind(std::string_view text) {
  // A linear scan over both kinds; "Codex" or " codex" match nothing.
  for (AgentKind kind : kAgentKinds) {
    if (text == agent_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

Result<AgentKind> agent_kind_from_str(std::string_view text) {
  if (auto kind = parse_agent_kind(text)) return *kind;
  return fail(ErrorKind::InvalidArg, codec::cat("unknown agent ", codec::quote(text),
                                                ". An agent VM installs one or both of: claude-code, codex."));
}

std::string agent_model(const AgentSpec& spec) {
  if (spec.model) return *spec.model;
  return std::string(agent_profile(spec.kind).default_model);
}

Status check_agent_rows(const std::vector<AgentSpec>& rows) {
  if (rows.empty()) {
    return fail(ErrorKind::InvalidArg, "no agent named. An agent VM installs at least one of: claude-code, codex.");
  }
  // Each row is compared with every earlier one. Example: [codex, claude-code, codex] fails at the
  // third row, naming codex.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (rows[j].kind == rows[i].kind) {
        return fail(ErrorKind::InvalidArg,
                    codec::cat("the agent ", agent_kind_name(rows[i].kind),
                               " is named twice; one row per agent, because a second row would be a second model "
                               "for the same CLI."));
      }
    }
  }
  return {};
}

std::vector<const AgentSpec*> sorted_agent_refs(const std::vector<AgentSpec>& rows) {
  std::vector<const AgentSpec*> refs;
  refs.reserve(rows.size());
  for (const AgentSpec& row : rows) refs.push_back(&row);
  // stable_sort keeps the input order among equal kinds. Example: [codex, claude-code] yields
  // [claude-code, codex]. The pointers point into rows and stay valid only while rows lives
  // unchanged.
  std::stable_sort(refs.begin(), refs.end(), [](const AgentSpec* a, const AgentSpec* b) { return a->kind < b->kind; });
  return refs;
}

std::string agent_names_joined(const std::vector<AgentSpec>& rows) {
  std::vector<std::string> names;
  for (const AgentSpec* row : sorted_agent_refs(rows)) names.emplace_back(agent_kind_name(row->kind));
  return codec::join(names, "-");
}

Result<AgentSpec> spec_for_agent(const std::vector<AgentSpec>& rows, AgentKind kind) {
  for (const AgentSpec& row : rows) {
    // Returns a copy of the first matching row. The error lists the rows' names, for example "this
    // VM carries claude-code, not codex.".
    if (row.kind == kind) return row;
  }
  return fail(ErrorKind::InvalidArg,
              codec::cat("this VM carries ", agent_names_joined(rows), ", not ", agent_kind_name(kind), "."));
}

std::vector<AgentSpec> default_agent_specs() { return {AgentSpec{AgentKind::ClaudeCode, std::nullopt, std::nullopt}}; }

Status check_cli_version(const AgentSpec& spec) {
  if (!spec.cli_version) return {};
  const std::string& pin = *spec.cli_version;
  // Example: "1.2.3", "latest" and "0.154.0-beta+1" pass. "" fails, and so does "1.2 && x" for its
  // spaces and ampersands.
  if (!pin.empty() && pin.size() <= kMaxPinLength && std::all_of(pin.begin(), pin.end(), is_pin_char)) return {};
  return fail(ErrorKind::InvalidArg,
              codec::cat("the cli_version pin ", codec::quote(pin), " of ", agent_kind_name(spec.kind),
                         " is not a version or dist-tag: it goes into the image's npm install line, so it must be "
                         "1 to 64 ASCII letters, digits, '.', '+', '-' or '_'."));
}

std::string headless_command_line(AgentKind kind, std::string_view quoted_task, bool unrestricted) {
  using codec::cat;
  // The task goes last, behind "--": both CLIs read every later word as the prompt, never as an
  // option, so no task can turn into a flag (a permission mode among them).
  if (kind == AgentKind::ClaudeCode) {
    // unrestricted swaps the tool allow-list, or codex's workspace-write sandbox, for the CLI's
    // flag that skips permission checks.
    return unrestricted ? cat("claude -p --dangerously-skip-permissions -- ", quoted_task)
                        : cat("claude -p --allowedTools Bash,Read,Edit,Write,Grep,Glob -- ", quoted_task);
  }
  return unrestricted ? cat("codex exec --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox -- ", quoted_task)
                      : cat("codex exec --skip-git-repo-check -s workspace-write -- ", quoted_task);
}

Status check_task_for_cli(AgentKind kind, std::string_view task) {
  // Only the exact one-byte task "-" is refused, and only for codex; claude-code tasks pass
  // unchecked.
  if (kind == AgentKind::Codex && task == "-") {
    return fail(ErrorKind::InvalidArg,
                "the task \"-\" cannot reach codex as a prompt: codex exec reads a prompt of \"-\" as the "
                "instruction to read the prompt from standard input, even behind \"--\". Say in words what the "
                "agent should do.");
  }
  return {};
}

std::string headless_command(AgentKind kind, std::string_view quoted_task, bool unrestricted) {
  // The env file is sourced with "." first, so the token, model and PATH it exports reach the CLI.
  // The && runs the CLI only if sourcing succeeds.
  return codec::cat(". ", kEnvFile, " && ", headless_command_line(kind, quoted_task, unrestricted));
}

}  // namespace zz::agents
