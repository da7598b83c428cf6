/*
 * Type-checked readers for members of nlohmann JSON documents that return Result values instead of
 * throwing. `member` finds a present, non-null child, and `typed` turns a wrong type into "{path}
 * must be {type}". The public accessors are built on those two, and the base64, log ID and int64
 * readers are layered over string_member or member. Every error text names the member by the
 * dotted path that member_path builds.
 */
#include "platform/sigstore/json_fields.hpp"

#include <charconv>

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"

namespace zz::sigstore {
namespace {

// A parent that is not an object, an absent name and a JSON null all count as missing.
Result<const Json*> member(const Json& parent, std::string_view path, std::string_view name) {
  if (parent.is_object()) {
    auto it = parent.find(name);
    if (it != parent.end() && !it->is_null()) return &*it;
  }
  return unexpected(codec::cat("missing field ", member_path(path, name)));
}

Result<const Json*> typed(Result<const Json*> found, bool ok, std::string_view path, std::string_view name,
                          std::string_view expected) {
  // A missing member is reported as missing, not as the wrong type; `ok` only matters once the
  // member was found.
  if (!found) return found;
  if (!ok) return unexpected(codec::cat(member_path(path, name), " must be ", expected));
  return found;
}

}  // namespace

std::string member_path(std::string_view path, std::string_view name) {
  // Example: ("spec", "content") gives "spec.content"; ("", "kind") gives "kind".
  return path.empty() ? std::string(name) : codec::cat(path, ".", name);
}

Result<Json> parse_json(std::string_view text, std::string_view what) {
  // With exceptions turned off, text that is not JSON yields a discarded value instead of
  // throwing.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return unexpected(codec::cat(what, " is not JSON"));
  return doc;
}

bool has_member(const Json& parent, std::string_view name) {
  if (!parent.is_object()) return false;
  auto it = parent.find(name);
  return it != parent.end() && !it->is_null();
}

Result<const Json*> object_member(const Json& parent, std::string_view path, std::string_view name) {
  auto found = member(parent, path, name);
  return typed(found, found && (*found)->is_object(), path, name, "an object");
}

Result<const Json*> array_member(const Json& parent, std::string_view path, std::string_view name) {
  auto found = member(parent, path, name);
  return typed(found, found && (*found)->is_array(), path, name, "an array");
}

Result<std::string> string_member(const Json& parent, std::string_view path, std::string_view name) {
  auto found = member(parent, path, name);
  const Json* value = ZZ_TRY(typed(found, found && (*found)->is_string(), path, name, "a string"));
  return value->get<std::string>();
}

Result<std::string> base64_member(const Json& parent, std::string_view path, std::string_view name) {
  std::string text = ZZ_TRY(string_member(parent, path, name));
  auto bytes = codec::base64_decode(text);
  if (!bytes) return unexpected(codec::cat(member_path(path, name), " is not base64"));
  return std::move(*bytes);
}

Result<std::string> log_id_member(const Json& parent, std::string_view path) {
  const Json* log_id = ZZ_TRY(object_member(parent, path, "logId"));
  // The key is decoded from a nested object, and its errors name it as {path}.logId.keyId.
  return base64_member(*log_id, member_path(path, "logId"), "keyId");
}

Result<std::int64_t> int64_member(const Json& parent, std::string_view path, std::string_view name) {
  const Json* value = ZZ_TRY(member(parent, path, name));
  // Integral JSON numbers are taken as they are; the string branch covers protobuf JSON's decimal
  // text.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    std::int64_t n = 0;
    // The whole string must parse. from_chars takes an optional minus sign but no plus sign or
    // spaces, and a value beyond int64 sets an error code, so "12x", "+5" and "" are all refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return n;
  }
  return unexpected(codec::cat(member_path(path, name), " must be an integer"));
}

}  // namespace zz::sigstore
