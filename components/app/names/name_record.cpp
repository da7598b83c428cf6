/*
 * Checks a name record and reads one from JSON. validate_name_record applies the VM name rules,
 * then requires each of the four strings to be non-empty, reporting the first empty one by its
 * JSON key. name_record_from_json runs that validation on every record it reads.
 */
#include "components/app/names/name_record.hpp"

#include "components/core/prelude/name_record_text.hpp"
#include "platform/codec/text.hpp"

namespace zz::names {

Status validate_name_record(const NameRecord& record) {
  ZZ_CHECK(check_vm_name(record.name));
  const std::pair<std::string_view, const std::string*> required[] = {
      {"zizorirId", &record.zizorir_id},
      {"endpoint", &record.endpoint},
      {"agentToken", &record.agent_token},
      {"region", &record.region},
  };
  for (const auto& [key, value] : required) {
    if (value->empty())
      return fail(ErrorKind::InvalidArg, codec::cat("name record ", codec::quote(record.name), " has an empty ", key,
                                                    "; a record must carry everything an adopt needs"));
  }
  return {};
}

// Any deserialize failure becomes one fixed message, while a record that reads but fails
// validation keeps the validation error itself.
Result<NameRecord> name_record_from_json(std::string_view json) {
  auto record = deserialize_name_record(json);
  if (!record)
    return fail(ErrorKind::InvalidArg,
                "not a name record: it needs string name, zizorirId, endpoint, agentToken, and region, and a numeric "
                "at");
  ZZ_CHECK(validate_name_record(*record));
  return std::move(*record);
}

}  // namespace zz::names
