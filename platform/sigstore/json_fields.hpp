// Reading the protobuf-JSON documents of Sigstore (bundles, trusted roots, log entry bodies) without
// exceptions: each accessor answers the member or a text naming the path that is missing or wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sigstore/verify.hpp"

namespace zz::sigstore {

using Json = nlohmann::json;

// The parsed document, or "{what} is not JSON".
Result<Json> parse_json(std::string_view text, std::string_view what);

// `parent`.`name` must exist and be an object / array / string; `path` names `parent` in texts.
Result<const Json*> object_member(const Json& parent, std::string_view path, std::string_view name);
Result<const Json*> array_member(const Json& parent, std::string_view path, std::string_view name);
Result<std::string> string_member(const Json& parent, std::string_view path, std::string_view name);
// Present and non-null.
bool has_member(const Json& parent, std::string_view name);

// A base64 member, decoded (strict standard base64).
Result<std::string> base64_member(const Json& parent, std::string_view path, std::string_view name);

// An int64 member: protobuf JSON writes it as a decimal string, older writers as a number.
Result<std::int64_t> int64_member(const Json& parent, std::string_view path, std::string_view name);

// `parent`.logId.keyId, decoded: how bundles and trusted roots name a log.
Result<std::string> log_id_member(const Json& parent, std::string_view path);

// "{path}.{name}", or just the name at the top.
std::string member_path(std::string_view path, std::string_view name);

}  // namespace zz::sigstore
