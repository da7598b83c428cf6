// Reading the answers of credential sources: token files, JSON credential documents, timestamps and
// the XML of STS. Internal to this library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/credentials.hpp"

namespace zz::aws::detail {

// The whole content of a file (a token file, a cached SSO token); nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

// RFC 3339 / ISO 8601 in UTC or with an offset, fractional seconds allowed.
std::optional<SystemTime> parse_timestamp(std::string_view text);
std::string format_timestamp(SystemTime t);

// {"AccessKeyId", "SecretAccessKey", "Token" or "SessionToken", "Expiration"}; `what` names the
// source in messages.
CredentialsResult<Credentials> credentials_from_json(std::string_view body, std::string_view what);

// The text of the first element of each name, anywhere in the document (names without namespace
// prefixes). Nullopt when the text is not well-formed XML.
std::optional<std::map<std::string, std::string>> xml_first_texts(std::string_view xml);

// Fails with kind Invalid when the credentials have already expired.
CredentialsResult<Credentials> check_not_expired(Credentials c, SystemTime now, std::string_view what);

// A secret goes into a header or a signature line: one holding NUL or a line break can never be sent,
// so it fails at once as Invalid, naming where it came from and never quoting it.
CredentialsResult<void> check_sendable(std::string_view secret, std::string_view what);
CredentialsResult<Credentials> check_sendable(Credentials c, std::string_view source);

// application/x-www-form-urlencoded value.
std::string form_encode(std::string_view value);

}  // namespace zz::aws::detail
