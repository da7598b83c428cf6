/*
 * Builds the name record for the VM a sandbox currently holds, from its VM record, session and
 * client.
 */
#include "components/app/names/record_for_sandbox.hpp"

#include "components/app/names/name_record.hpp"
#include "platform/codec/text.hpp"

namespace zz::names {

Result<NameRecord> name_record_for_sandbox(const sandbox::Sandbox& sandbox, std::string name) {
  // The VM record is checked first, so a sandbox with neither a VM nor a session reports the
  // missing VM.
  if (!sandbox.record) return fail(ErrorKind::Precondition, "there is no VM to name yet: launch or adopt one first");
  if (!sandbox.session) {
    return fail(ErrorKind::Precondition,
                codec::cat("zizorir ", sandbox.record->id, " has no session to take its agent token from"));
  }
  NameRecord record{.name = std::move(name),
                    .zizorir_id = sandbox.record->id,
                    .endpoint = sandbox.record->endpoint,
                    .agent_token = sandbox.session->agent_token(),
                    .region = std::string(region_name(sandbox.client->region)),
                    .at = sandbox.client->clock->unix_now().secs,
                    .identity_host_seed = std::nullopt,
                    .identity_vm_public_key = std::nullopt,
                    .egress_posture = std::nullopt};
  // Validation runs before the identity fields are set, and validate_name_record does not read
  // them. A bad name, or an empty id, endpoint, token or region, refuses here.
  ZZ_CHECK(validate_name_record(record));
  if (sandbox.tunnel_identity) {
    record.identity_host_seed = encode_host_seed(*sandbox.tunnel_identity);
    record.identity_vm_public_key = encode_vm_public_key(*sandbox.tunnel_identity);
  }
  return record;
}

}  // namespace zz::names
