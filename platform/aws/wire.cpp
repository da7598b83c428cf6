/*
 * Decodes what credential sources return: whole files, RFC 3339 timestamps, JSON credential
 * documents and the XML of STS, and vets finished credentials. credentials_from_json and
 * xml_first_texts turn raw bodies into fields, and parse_timestamp reads each Expiration.
 * check_not_expired and the two check_sendable overloads check a finished Credentials; the
 * Credentials overload runs the string one over the key id, the secret and the token in turn.
 */
#include "platform/aws/wire.hpp"

#include <expat.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aws/sigv4.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/percent.hpp"
#include "platform/codec/text.hpp"
#include "platform/codec/timestamp.hpp"

namespace zz::aws::detail {

std::optional<std::string> read_whole_file(const std::string& path) {
  // Binary mode keeps every byte as stored, with no line-ending translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file yields an empty string, not nullopt.
  out << in.rdbuf();
  return out.str();
}
std::optional<SystemTime> parse_timestamp(std::string_view s) { return codec::parse_rfc3339(s); }

std::string format_timestamp(SystemTime t) { return codec::format_rfc3339(t); }

CredentialsResult<Credentials> credentials_from_json(std::string_view body, std::string_view what) {
  auto invalid = [&](std::string_view why) {
    return unexpected(credentials_error(CredentialsErrorKind::Provider, codec::cat(what, " answered ", why)));
  };
  // Parsing with exceptions off: malformed JSON gives a discarded value, which the next line
  // rejects.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("something that is not a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    // A key holding a non-string, such as a number, counts as absent.
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Credentials c;
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || id->empty()) return invalid("no AccessKeyId");
  if (!secret || secret->empty()) return invalid("no SecretAccessKey");
  c.access_key_id = *id;
  c.secret_access_key = *secret;
  // "Token" wins; "SessionToken" is read only when Token is missing or not a string.
  c.session_token = text("Token");
  if (!c.session_token) c.session_token = text("SessionToken");
  if (auto expiration = text("Expiration")) {
    c.expiry = parse_timestamp(*expiration);
    if (!c.expiry) return invalid(codec::cat("an unreadable Expiration ", codec::quote(*expiration)));
  }
  return c;
}

std::optional<std::map<std::string, std::string>> xml_first_texts(std::string_view xml) {
  // `open` and `texts` are parallel stacks, one entry per open element: its local name and the
  // text gathered so far; `first` keeps one text per name.
  struct State {
    std::vector<std::string> open;
    std::vector<std::string> texts;
    std::map<std::string, std::string> first;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return std::nullopt;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto& s = *static_cast<State*>(data);
        std::string local = name;
        // A prefixed name such as "s:Code" is stored as "Code".
        if (auto colon = local.rfind(':'); colon != std::string::npos) local = local.substr(colon + 1);
        s.open.push_back(local);
        // Each element gets its own buffer, so a parent holds only its direct text:
        // <a>x<b>y</b>z</a> gives a "xz" and b "y".
        s.texts.emplace_back();
      },
      [](void* data, const XML_Char*) {
        auto& s = *static_cast<State*>(data);
        // emplace keeps an existing entry, so the first element of a name to close wins; of two
        // nested same-name elements, the inner one closes first.
        s.first.emplace(s.open.back(), s.texts.back());
        s.open.pop_back();
        s.texts.pop_back();
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
    auto& s = *static_cast<State*>(data);
    // Text outside every element is dropped.
    if (!s.texts.empty()) s.texts.back().append(text, static_cast<std::size_t>(len));
  });
  // The whole document goes in one call, marked final, so a truncated document fails here.
  bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // A parse error discards everything gathered, even texts read before it.
  if (!ok) return std::nullopt;
  // Trimming waits until the end because character data can arrive in several pieces for one
  // element.
  for (auto& [name, text] : state.first) text = std::string(codec::trim_blanks(text));
  return state.first;
}

CredentialsResult<Credentials> check_not_expired(Credentials c, SystemTime now, std::string_view what) {
  // An expiry equal to `now` counts as expired; credentials without an expiry never do.
  if (c.expiry && *c.expiry <= now) {
    return unexpected(credentials_error(CredentialsErrorKind::Invalid,
                                        codec::cat("the credentials from ", what, " expired at ", format_timestamp(*c.expiry))));
  }
  return c;
}

CredentialsResult<void> check_sendable(std::string_view secret, std::string_view what) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop at the NUL and be empty.
  if (secret.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos) return {};
  return unexpected(credentials_error(CredentialsErrorKind::Invalid,
                                      codec::cat(what, " holds a NUL or a line break, which no request can carry; "
                                                       "correct the value where it is set")));
}

CredentialsResult<Credentials> check_sendable(Credentials c, std::string_view source) {
  // An absent token is checked as an empty string, which always passes.
  const std::string_view token = c.session_token ? std::string_view(*c.session_token) : std::string_view();
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"access key id", c.access_key_id}, {"secret access key", c.secret_access_key}, {"session token", token}};
  for (const auto& [field, value] : fields) {
    auto ok = check_sendable(value, codec::cat("the ", field, " from ", source));
    // Checking stops at the first bad field, in the order key id, secret, token.
    if (!ok) return unexpected(std::move(ok).error());
  }
  return c;
}

std::string form_encode(std::string_view value) { return codec::percent_encode(value); }

}  // namespace zz::aws::detail
