// How a refusal of the service (a status outside 200..299) becomes the system's error: the kind
// decides whether the call is retried and which exception the caller sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zz::control {

// The "message" member of a refusal body, trimmed; none when the body is not a well-formed error
// document or the message is blank. The other members of the document are read and discarded.
std::optional<std::string> service_error_message(std::string_view body);

}  // namespace zz::control
