/*
 * Renders the guest files that give each requested agent Bedrock access, and reads the marker
 * back. agent_guest_files checks the rows and then builds three things: the shell environment
 * file, Codex's TOML configuration when a codex row exists, and the JSON marker. Each renderer
 * walks the rows in kind order from sorted_agent_refs, so the caller's row order never changes the
 * output. parse_agent_marker reverses the marker and reruns the same row checks. The ownership
 * helpers build and judge the chown exec that the installation runs afterwards.
 */
#include "components/app/agents/guest_files.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/codec/text.hpp"
#include "platform/codec/unicode_space.hpp"

namespace zz::agents {
namespace {

using codec::cat;

// Both views borrow: the keys are literals, and the values point into the caller's token and
// region or into the models vector. An entry must not outlive them.
struct EnvEntry {
  std::string_view key;
  std::string_view value;
};

// Double-quoted for a POSIX shell: inside double quotes only these four keep a meaning.
std::string shell_double_quote(std::string_view value) {
  // Example: a$b"c becomes "a\$b\"c". Every other byte, newlines included, is copied as is.
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A TOML basic string: `"` and `\` escaped, every control character as \uXXXX.
std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(b));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// check_agent_rows allows at most one codex row; nullptr means no config file is written.
const AgentSpec* codex_row_of(const std::vector<const AgentSpec*>& sorted) {
  for (const AgentSpec* row : sorted) {
    if (row->kind == AgentKind::Codex) return row;
  }
  return nullptr;
}

}  // namespace

Result<std::string> render_env_file(const std::vector<AgentSpec>& rows, std::string_view token,
                                    std::string_view region) {
  const auto sorted = sorted_agent_refs(rows);
  std::vector<std::string> models;  // kept alive for the entries that view them
  models.reserve(sorted.size());
  for (const AgentSpec* row : sorted) models.push_back(agent_model(*row));

  // The views into models are taken only after that vector is full, so no later growth can move
  // the strings they point at.
  std::vector<EnvEntry> entries{{"HOME", kWorkdir}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"AWS_REGION", region}};
  // Example: rows claude-code and codex give the three fixed entries, then three claude-code
  // entries, then two codex entries. AWS_BEARER_TOKEN_BEDROCK is therefore exported twice, with
  // the same value.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i]->kind == AgentKind::ClaudeCode) {
      entries.push_back({"CLAUDE_CODE_USE_BEDROCK", "1"});
      entries.push_back({"ANTHROPIC_MODEL", models[i]});
      entries.push_back({"AWS_BEARER_TOKEN_BEDROCK", token});
    } else {
      entries.push_back({"AWS_BEARER_TOKEN_BEDROCK", token});
      entries.push_back({"OPENAI_API_KEY", token});
    }
  }
  std::string out;
  for (const EnvEntry& e : entries) {
    // A NUL in any value fails the whole file, and the partly built text is dropped.
    if (e.value.find('\0') != std::string_view::npos) {
      // The token is never named: only keys that cannot hold a secret are.
      return fail(ErrorKind::InvalidArg, cat("the value of ", e.key,
                                             " holds a NUL character, which no shell environment file can carry; "
                                             "pass a value without it."));
    }
    out += cat("export ", e.key, "=", shell_double_quote(e.value), "\n");
  }
  return out;
}

std::string bedrock_runtime_base(std::string_view region) {
  return cat("https://bedrock-runtime.", region, ".amazonaws.com");
}

std::string render_codex_config(const AgentSpec& codex_row, std::string_view region) {
  auto line = [](std::string_view key, std::string_view value) { return cat(key, " = ", toml_basic_string(value), "\n"); };
  return cat(line("model", agent_model(codex_row)), line("model_provider", "bedrock"),
             line("model_reasoning_effort", "medium"), line("web_search", "disabled"), "[model_providers.bedrock]\n",
             line("name", "Amazon Bedrock"), line("base_url", cat(bedrock_runtime_base(region), "/openai/v1")),
             line("env_key", "OPENAI_API_KEY"), line("wire_api", "responses"));
}

Result<std::string> render_marker(const std::vector<AgentSpec>& rows, std::string_view region) {
  nlohmann::json agents = nlohmann::json::array();
  for (const AgentSpec* row : sorted_agent_refs(rows)) {
    nlohmann::json entry = nlohmann::json::object();
    entry["agent"] = std::string(agent_kind_name(row->kind));
    // A missing pin is written as JSON null, which parse_agent_marker reads back as no pin because
    // text_of accepts strings only.
    entry["cliVersion"] = row->cli_version ? nlohmann::json(*row->cli_version) : nlohmann::json(nullptr);
    entry["model"] = agent_model(*row);
    agents.push_back(std::move(entry));
  }
  nlohmann::json marker = nlohmann::json::object();
  marker["agents"] = std::move(agents);
  marker["region"] = std::string(region);
  marker["version"] = 1;
  // dump throws on a string that is not valid UTF-8, such as a model override with a stray byte.
  // That throw becomes an Unexpected error instead of an escaping exception.
  try {
    return marker.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Unexpected, cat("the marker will not serialize: ", e.what()));
  }
}

Result<std::vector<GuestFile>> agent_guest_files(const std::vector<AgentSpec>& rows, std::string_view token,
                                                 std::string_view region) {
  if (auto checked = check_agent_rows(rows); !checked) return fail(std::move(checked).error());
  std::vector<GuestFile> files;
  auto env = render_env_file(rows, token, region);
  if (!env) return fail(std::move(env).error());
  // The environment file holds the token, hence owner-only 0600; the marker holds no secret and
  // gets 0644.
  files.push_back({std::string(kEnvFile), std::move(*env), "0600"});
  if (const AgentSpec* codex = codex_row_of(sorted_agent_refs(rows))) {
    files.push_back({std::string(kCodexConfigFile), render_codex_config(*codex, region), "0600"});
  }
  auto marker = render_marker(rows, region);
  if (!marker) return fail(std::move(marker).error());
  files.push_back({std::string(kMarkerFile), std::move(*marker), "0644"});
  return files;
}

Result<std::vector<AgentSpec>> parse_agent_marker(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Protocol, cat(kMarkerFile, " is not the JSON agent-up wrote: ", e.what()));
  }
  if (!doc.is_object() || !doc.contains("agents") || !doc["agents"].is_array()) {
    return fail(ErrorKind::Protocol, cat(kMarkerFile, " carries no `agents` array"));
  }
  std::vector<AgentSpec> rows;
  for (const nlohmann::json& element : doc["agents"]) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      if (!element.is_object()) return std::nullopt;
      auto it = element.find(key);
      if (it == element.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // A non-object element, or a missing or non-string `agent`, yields the empty name, which
    // matches no kind and ends in the Protocol error below. A non-string model or cliVersion is
    // read as absent.
    const std::string name = text_of("agent").value_or("");
    auto kind = parse_agent_kind(name);
    if (!kind) {
      return fail(ErrorKind::Protocol, cat(kMarkerFile, " names an agent this client has no profile for: ",
                                           codec::quote(name)));
    }
    rows.push_back(AgentSpec{*kind, text_of("model"), text_of("cliVersion")});
  }
  // The same row rule the writer applied refuses an empty or repeated list here.
  if (auto checked = check_agent_rows(rows); !checked) return fail(std::move(checked).error());
  return rows;
}

Error marker_missing_error() {
  return Error(ErrorKind::Precondition,
               cat(kMarkerFile,
                   " is not in this VM, so it was not provisioned as an agent VM. `kestrun agent-up --vm-name <NAME>` "
                   "installs an agent and writes the marker; `--agent` names one explicitly when the marker is "
                   "absent."));
}

std::string ownership_command() { return cat("chown -R ", kAgentUid, ":", kAgentGid, " ", kWorkdir); }

Status ownership_verdict(bool has_outcome, std::optional<std::int32_t> exit_code, bool timed_out,
                         std::string_view stderr_text) {
  // exit_code == 0 is false for an absent code, so a missing code fails even without a timeout.
  // Example: exit 2 renders "exit Some(2)".
  if (has_outcome && exit_code == 0 && !timed_out) return {};
  const std::string exit_text = exit_code ? cat("Some(", static_cast<std::int64_t>(*exit_code), ")") : "None";
  return fail(ErrorKind::ExecFailed, cat("handing ", kWorkdir, " to uid ", kAgentUid, " failed (exit ", exit_text,
                                         "): ", has_outcome ? codec::trim_unicode_space(stderr_text) : std::string_view()));
}

}  // namespace zz::agents
