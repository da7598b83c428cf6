#include "platform/aws/wire.hpp"

#include <expat.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aws/sigv4.hpp"
#include "platform/codec/percent.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws::detail {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<SystemTime> parse_timestamp(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  long offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z" || zone == "UTC") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om)) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - offset);
}

std::string format_timestamp(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

CredentialsResult<Credentials> credentials_from_json(std::string_view body, std::string_view what) {
  auto invalid = [&](std::string_view why) {
    return unexpected(credentials_error(CredentialsErrorKind::Provider, codec::cat(what, " answered ", why)));
  };
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("something that is not a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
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
  c.session_token = text("Token");
  if (!c.session_token) c.session_token = text("SessionToken");
  if (auto expiration = text("Expiration")) {
    c.expiry = parse_timestamp(*expiration);
    if (!c.expiry) return invalid(codec::cat("an unreadable Expiration ", codec::quote(*expiration)));
  }
  return c;
}

std::optional<std::map<std::string, std::string>> xml_first_texts(std::string_view xml) {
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
        if (auto colon = local.rfind(':'); colon != std::string::npos) local = local.substr(colon + 1);
        s.open.push_back(local);
        s.texts.emplace_back();
      },
      [](void* data, const XML_Char*) {
        auto& s = *static_cast<State*>(data);
        s.first.emplace(s.open.back(), s.texts.back());
        s.open.pop_back();
        s.texts.pop_back();
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
    auto& s = *static_cast<State*>(data);
    if (!s.texts.empty()) s.texts.back().append(text, static_cast<std::size_t>(len));
  });
  bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  for (auto& [name, text] : state.first) {
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  }
  return state.first;
}

CredentialsResult<Credentials> check_not_expired(Credentials c, SystemTime now, std::string_view what) {
  if (c.expiry && *c.expiry <= now) {
    return unexpected(credentials_error(CredentialsErrorKind::Invalid,
                                        codec::cat("the credentials from ", what, " expired at ", format_timestamp(*c.expiry))));
  }
  return c;
}

std::string form_encode(std::string_view value) { return codec::percent_encode(value); }

}  // namespace zz::aws::detail
