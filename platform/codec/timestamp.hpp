// RFC 3339 timestamps, as AWS and Sigstore documents write them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zz::codec {

// "2026-01-02T03:04:05Z", with optional fractions of a second (dropped), "z", "UTC" or a "+hh:mm"
// offset, and a space allowed for the "T". nullopt when the text is not of that form.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// "2026-01-02T03:04:05Z" (whole seconds, UTC).
std::string format_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace zz::codec
