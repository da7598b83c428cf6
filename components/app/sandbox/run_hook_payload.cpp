/*
 * Serializes the run-hook payload as one compact JSON object and refuses it when the written text
 * exceeds kRunHookPayloadCeiling bytes. The size is measured on the final text, escaping and
 * framing included. When a launch env is present, the refusal splits the length between the env
 * and everything else, so the caller can see what to cut.
 */
#include "components/app/sandbox/run_hook_payload.hpp"

#include "components/app/control/model/launch_check.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/writer.hpp"

namespace zz::sandbox {
namespace {

Error payload_too_large(const RunHookPayload& payload, std::size_t length) {
  std::string message = codec::cat(
      "runHookPayload is ", std::to_string(length), " bytes, over the ceiling of ",
      std::to_string(kRunHookPayloadCeiling),
      " (service model 2025-09-09, measured inclusive 2026-08-07: 4096 passes and 4097 fails). This is the only "
      "per-VM secret channel the platform offers — one bearer token fits, a cloud credential set does not. The "
      "service model's documentation string for the member claims 16 KB, which is wrong by four times in the "
      "dangerous direction; the shape RunZizorirRequestRunHookPayloadString is the authority and states max 4096.");
  // Without a launch env there is nothing to apportion, so only the ceiling message is returned.
  if (payload.env.empty()) return Error(ErrorKind::InvalidArg, std::move(message));
  const std::uint64_t env_share = control::launch_env_payload_bytes(payload.agent_token, payload.env);
  // The subtraction is clamped at zero, so an env share larger than the measured length cannot
  // wrap the unsigned value.
  const std::uint64_t rest = length > env_share ? length - env_share : 0;
  return Error(ErrorKind::InvalidArg,
               codec::cat(message, " The launch env contributed ", std::to_string(env_share), " of those bytes across ",
                          std::to_string(payload.env.size()), " variable(s); the payload's other ",
                          std::to_string(rest),
                          " are the token and the JSON framing. A launch env is for small values a workload needs "
                          "at startup — move credential-scale material to PUT /v1/fs/file after bootstrap, or to a "
                          "role the workload assumes."));
}

}  // namespace

Result<std::string> write_run_hook_payload(const RunHookPayload& payload) {
  json::Writer w;
  // Keys are written in byte order (agent_token, env, identity_host_public_key, identity_seed),
  // and env entries follow std::map order.
  w.begin_object().key("agent_token").string(payload.agent_token);
  if (!payload.env.empty()) {
    w.key("env").begin_object();
    for (const auto& [name, value] : payload.env) w.key(name).string(value);
    w.end_object();
  }
  if (payload.identity_host_public_key) w.key("identity_host_public_key").string(*payload.identity_host_public_key);
  if (payload.identity_seed) w.key("identity_seed").string(*payload.identity_seed);
  w.end_object();
  std::string text = std::move(w).text();
  // The comparison is strict, so a payload of exactly 4096 bytes is returned.
  if (text.size() > kRunHookPayloadCeiling) return fail(payload_too_large(payload, text.size()));
  return text;
}

}  // namespace zz::sandbox
