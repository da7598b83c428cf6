// How a refusal of S3 or STS (an XML error document) becomes the system's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"

namespace zz::control {

// The text between the first "<tag>" and the first "</tag>" after it, trimmed. Not an XML parser:
// an element with attributes or a namespace prefix is not found, entities stay as written.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);

// "{label} failed with HTTP {status}: {code}: {message}. {explanation}", the kind chosen by the
// status and the error code.
Error map_s3_error(std::string_view label, std::uint16_t status, std::string_view body);

// The body as text, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zz::control
