// The run-hook payload: the one per-VM secret channel, which carries the agent token (and the VM's
// half of a tunnel identity) into the VM outside the shared image snapshot.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "components/core/prelude/error.hpp"

namespace zz::sandbox {

// The service refuses a longer payload (measured: 4096 passes, 4097 fails).
inline constexpr std::size_t kRunHookPayloadCeiling = 4096;

struct RunHookPayload {
  std::string agent_token;
  std::map<std::string, std::string> env;  // written only when not empty
  std::optional<std::string> identity_host_public_key;  // standard base64
  std::optional<std::string> identity_seed;             // standard base64
};

// Compact JSON, keys in byte order; InvalidArg over the ceiling, saying how much the env took.
Result<std::string> write_run_hook_payload(const RunHookPayload& payload);

}  // namespace zz::sandbox
