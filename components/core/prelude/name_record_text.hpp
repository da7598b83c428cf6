// The two text forms of a name record: the compact JSON value (keys in byte order), and the
// indented file the store writes (keys in declaration order), with the one reader for both.
#pragma once

#include <string>
#include <string_view>

#include "components/core/prelude/name_store.hpp"
#include "platform/json/cursor.hpp"

namespace zz {

// Compact JSON, keys in ascending byte order, absent optional fields left out.
std::string name_record_to_json(const NameRecord& record);

// Two-space indented JSON, one member per line, keys in declaration order, no final newline.
std::string name_record_file_text(const NameRecord& record);

// Either form, or a six-to-nine-element array in key order; unknown keys ignored, a repeated key
// refused, absent or null optional members read as absent. The record is not validated.
json::Read<NameRecord> deserialize_name_record(std::string_view text);

}  // namespace zz
