/*
 * Writes a NameRecord as JSON in two layouts and reads it back through the typed JSON reader. Both
 * writers use members_of, which lists six members always and the identity and egress members only
 * when set. The compact form sorts keys; the file form keeps declaration order.
 */
#include "components/core/prelude/name_record_text.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/json/typed.hpp"
#include "platform/json/writer.hpp"

template <>
struct zz::json::RecordShape<zz::NameRecord> {
  static constexpr std::string_view name = "NameRecord";
  static constexpr bool optional_tail = true;
  // Keys and order mirror members_of.
  static constexpr auto members = std::make_tuple(
      member("name", &NameRecord::name), member("zizorirId", &NameRecord::zizorir_id),
      member("endpoint", &NameRecord::endpoint), member("agentToken", &NameRecord::agent_token),
      member("region", &NameRecord::region), member("at", &NameRecord::at),
      member("identityHostSeed", &NameRecord::identity_host_seed),
      member("identityVmPublicKey", &NameRecord::identity_vm_public_key),
      member("egressPosture", &NameRecord::egress_posture));
};

namespace zz {
namespace {

// Each string goes through the JSON writer, so its quoting and escaping are the writer's.
std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return std::move(w).text();
}

// The members present, in declaration order, each as its key and its JSON value text.
std::vector<std::pair<std::string_view, std::string>> members_of(const NameRecord& r) {
  // "at" is written as a bare number through std::to_string, not as a quoted string.
  std::vector<std::pair<std::string_view, std::string>> m = {
      {"name", json_string(r.name)},           {"zizorirId", json_string(r.zizorir_id)},
      {"endpoint", json_string(r.endpoint)},   {"agentToken", json_string(r.agent_token)},
      {"region", json_string(r.region)},       {"at", std::to_string(r.at)},
  };
  if (r.identity_host_seed) m.emplace_back("identityHostSeed", json_string(*r.identity_host_seed));
  if (r.identity_vm_public_key) m.emplace_back("identityVmPublicKey", json_string(*r.identity_vm_public_key));
  if (r.egress_posture) m.emplace_back("egressPosture", json_string(*r.egress_posture));
  return m;
}

}  // namespace

std::string name_record_to_json(const NameRecord& record) {
  auto m = members_of(record);
  // Keys sort by bytes, so agentToken comes first, ahead of at, and zizorirId comes last,
  // whichever optionals are present.
  std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [key, value] : m) {
    // A size above one means a member is already written and needs a separating comma.
    if (out.size() > 1) out += ',';
    out += json_string(key) + ":" + value;
  }
  return out + "}";
}

std::string name_record_file_text(const NameRecord& record) {
  const auto m = members_of(record);
  std::string out = "{\n";
  for (std::size_t i = 0; i < m.size(); ++i) {
    out += "  " + json_string(m[i].first) + ": " + m[i].second;
    // Every member but the last ends with a comma. The list is never empty, since six members are
    // always present.
    out += i + 1 < m.size() ? ",\n" : "\n";
  }
  return out + "}";
}

json::Read<NameRecord> deserialize_name_record(std::string_view text) {
  return json::read_document<NameRecord>(text);
}

}  // namespace zz
