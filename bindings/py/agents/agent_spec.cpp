// The Python `AgentSpec` and `agent_constants()`: the vocabulary of the agent layer, pure.
#include <optional>
#include <string>

#include "bindings/py/agents/agents.hpp"
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/dict.hpp"
#include "bindings/py/kit/repr.hpp"
#include "platform/codec/text.hpp"

namespace zz::py {
namespace {

using agents::AgentKind;
using agents::AgentSpec;

// Parses the name with agent_kind_from_str; an unknown name raises as a Python exception. model
// and cli_version stay empty when not given, so the getters fall back to the profile.
AgentSpec make_agent_spec(std::string agent, std::optional<std::string> model, std::optional<std::string> cli_version) {
  auto kind = agents::agent_kind_from_str(agent);
  if (!kind) raise_error(std::move(kind).error());
  return AgentSpec{*kind, std::move(model), std::move(cli_version)};
}

// The fixed-kind factories skip name parsing, so they cannot fail.
AgentSpec claude_code(std::optional<std::string> model, std::optional<std::string> cli_version) {
  return AgentSpec{AgentKind::ClaudeCode, std::move(model), std::move(cli_version)};
}

AgentSpec codex(std::optional<std::string> model, std::optional<std::string> cli_version) {
  return AgentSpec{AgentKind::Codex, std::move(model), std::move(cli_version)};
}

std::string agent_of(const AgentSpec& s) { return std::string(agents::agent_kind_name(s.kind)); }
// Resolves through agent_model, so a spec with no override reports the profile's default model,
// never None.
std::string model_of(const AgentSpec& s) { return agents::agent_model(s); }
// Returned raw: None means no pin, unlike `model`, which never reports the absence of an override.
std::optional<std::string> cli_version_of(const AgentSpec& s) { return s.cli_version; }
// The placeholder is already single-quoted, so the text shows how the quoted task sits in the
// command.
std::string headless_command_of(const AgentSpec& s) { return agents::headless_command(s.kind, "'<TASK>'", false); }

// Shows the resolved model rather than the override. AgentSpec("codex") and AgentSpec("codex",
// model=<the profile default>) therefore print the same. cli_version prints as Some('...') or
// None.
std::string agent_spec_repr(const AgentSpec& s) {
  return codec::cat("AgentSpec(agent=", repr_text(agents::agent_kind_name(s.kind)),
                    ", model=", repr_text(agents::agent_model(s)), ", cli_version=",
                    s.cli_version ? codec::cat("Some(", repr_text(*s.cli_version), ")") : std::string("None"), ")");
}

ZZ_DEFINITION void define(ClassDef<AgentSpec>& c) {
  c.doc("AgentSpec(agent, *, model=None, cli_version=None)\n--\n\n"
        "One agent to install: its name, and the two defaults a caller may override.\n"
        "\n"
        "`agent` is \"claude-code\" or \"codex\", matched exactly. `model` defaults to the\n"
        "profile's row (a Bedrock inference-profile identifier); `cli_version` to the npm\n"
        "registry's latest at image build time. A pin changes the image name.");
  // The constructor takes the agent name positionally; model and cli_version are keyword-only, per
  // the doc's signature.
  c.constructor<&make_agent_spec>();
  c.static_method<&claude_code>(
      "claude_code(*, model=None, cli_version=None)\n--\n\n"
      "Claude Code with the profile's defaults, or with overrides.");
  c.static_method<&codex>(
      "codex(*, model=None, cli_version=None)\n--\n\n"
      "Codex with the profile's defaults, or with overrides.");
  c.getter<&agent_of>("agent", "The agent's name.");
  c.getter<&model_of>("model", "The model this spec resolves to: the override, or the profile's default.");
  c.getter<&cli_version_of>("cli_version",
                            "The pinned CLI version, or `None` for the registry's latest at build time.");
  c.getter<&headless_command_of>("headless_command",
                                 "The exact command `prompt` runs, with `<TASK>` where the quoted task goes.");
  c.equality();
  c.repr<&agent_spec_repr>();
}

// Builds a fresh dict on every call, so a caller that mutates it changes nothing shared. Each
// to_py result is handed to set_item through Ref::steal, taking its new reference.
Ref agent_constants() {
  Ref dict = Ref::check(PyDict_New());
  set_item(dict.get(), "uid", Ref::steal(to_py(agents::kAgentUid)));
  set_item(dict.get(), "gid", Ref::steal(to_py(agents::kAgentGid)));
  set_item(dict.get(), "workdir", Ref::steal(to_py(agents::kWorkdir)));
  set_item(dict.get(), "env_file", Ref::steal(to_py(agents::kEnvFile)));
  set_item(dict.get(), "codex_config_file", Ref::steal(to_py(agents::kCodexConfigFile)));
  set_item(dict.get(), "marker_file", Ref::steal(to_py(agents::kMarkerFile)));
  set_item(dict.get(), "default_memory_mib", Ref::steal(to_py(agents::kDefaultMemoryMib)));
  // The timeout constants are converted to double so Python sees seconds as floats, matching the
  // float timeouts the functions accept.
  set_item(dict.get(), "default_prompt_timeout_sec",
           Ref::steal(to_py(static_cast<double>(agents::kDefaultPromptTimeoutSecs))));
  set_item(dict.get(), "max_token_lifetime_sec", Ref::steal(to_py(static_cast<double>(agents::kMaxTokenLifetimeSecs))));
  std::vector<std::string> defaults;
  // Only the kinds' names are listed; the default specs' overrides, if any, are not part of the
  // dict.
  for (const AgentSpec& s : agents::default_agent_specs()) defaults.emplace_back(agents::agent_kind_name(s.kind));
  set_item(dict.get(), "default_agents", Ref::steal(to_py(defaults)));
  Ref profiles = Ref::check(PyDict_New());
  // One row per entry of kAgentKinds, keyed by the profile's name.
  for (AgentKind kind : agents::kAgentKinds) {
    const agents::AgentProfile& p = agents::agent_profile(kind);
    Ref row = Ref::check(PyDict_New());
    set_item(row.get(), "npm_package", Ref::steal(to_py(p.npm_package)));
    set_item(row.get(), "default_model", Ref::steal(to_py(p.default_model)));
    set_item(row.get(), "verified", Ref::steal(to_py(p.verified)));
    // The name is copied into a std::string to give set_item a NUL-terminated key.
    set_item(profiles.get(), std::string(p.name).c_str(), std::move(row));
  }
  set_item(dict.get(), "profiles", std::move(profiles));
  return dict;
}

}  // namespace

// Builds the Python type from `define` when the class is first needed.
PyTypeObject* PyClass<AgentSpec>::make_type() { return class_type<AgentSpec>(define); }

ZZ_DEFINITION void register_agent_constants(Registrar& r) {
  r.add_function(function_def<&agent_constants>(
      "agent_constants()\n--\n\n"
      "The layer's fixed values, for a caller that wants to reason about the guest."));
}

}  // namespace zz::py
