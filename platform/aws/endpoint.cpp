/*
 * Resolves where a service is reached and what it trusts, and checks names that become host
 * labels. configured_endpoint walks environment and profile settings in a fixed order,
 * resolve_endpoint falls back to the public host built from prefix and region, and tls_config
 * picks an extra CA file the same way. The name checks look only at the string and return a
 * verdict or a reason.
 */
#include "platform/aws/endpoint.hpp"

#include <array>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool looks_like_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(start, end - start);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> configured_endpoint(const Environment& env, const Profile* profile, std::string_view service_id) {
  std::optional<bool> ignore = env.flag("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  // The environment variable, when set at all, overrides the profile setting even when it says
  // false.
  if (!ignore && profile) {
    if (auto setting = profile->get("ignore_configured_endpoint_urls")) ignore = codec::ascii_lower(codec::trim_blanks(*setting)) == "true";
  }
  if (ignore.value_or(false)) return std::nullopt;
  // The variable's suffix is the service id in upper case, the services section's key the same in
  // lower case, blanks and dashes as "_" in both.
  std::string key = codec::ascii_lower(service_id);
  for (char& c : key) {
    if (c == ' ' || c == '-') c = '_';
  }
  // Example: service id "Secrets Manager" gives key "secrets_manager" and variable
  // AWS_ENDPOINT_URL_SECRETS_MANAGER.
  std::string variable = "AWS_ENDPOINT_URL_";
  for (char c : key) variable.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  std::optional<std::string> url = env.get(variable);
  if (!url && profile) url = profile->service_setting(key, "endpoint_url");
  if (!url) url = env.get("AWS_ENDPOINT_URL");
  if (!url && profile) url = profile->get("endpoint_url");
  if (url) {
    url = std::string(codec::trim_blanks(*url));
    while (!url->empty() && url->back() == '/') url->pop_back();
  }
  return url;
}

std::string public_endpoint(std::string_view prefix, std::string_view region) {
  return codec::cat("https://", prefix, ".", region, ".", kPublicDomain);
}

std::string resolve_endpoint(const Environment& env, const Profile* profile, std::string_view service_id,
                             std::string_view prefix, std::string_view region) {
  if (auto configured = configured_endpoint(env, profile, service_id)) return *configured;
  return public_endpoint(prefix, region);
}

net::TlsConfig tls_config(const Environment& env, const Profile* profile) {
  net::TlsConfig tls;
  std::optional<std::string> bundle = env.get("AWS_CA_BUNDLE");
  if (!bundle && profile) bundle = profile->get("ca_bundle");
  // Only a leading "~" is expanded through HOME; the file is not opened here.
  if (bundle) tls.extra_ca_files.push_back(env.expand_home(*bundle));
  return tls;
}

// Upper case is accepted here, unlike in bucket names.
bool is_valid_region_name(std::string_view region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') return false;
  for (char c : region) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Checks run in a fixed order and only the first rule broken is reported, so "A..b" is refused for
// its upper-case letter before its adjacent periods.
std::optional<std::string> s3_bucket_name_problem(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return std::string("it must be 3 to 63 characters long");
  for (char c : bucket) {
    if (!is_lower_alnum(c) && c != '.' && c != '-') {
      return std::string("it may hold only lower-case letters, digits, \".\" and \"-\"");
    }
  }
  if (!is_lower_alnum(bucket.front()) || !is_lower_alnum(bucket.back())) {
    return std::string("it must begin and end with a letter or digit");
  }
  if (bucket.find("..") != std::string_view::npos) return std::string("it must not hold two adjacent periods");
  if (looks_like_ipv4(bucket)) return std::string("it must not be formatted as an IP address");
  for (std::string_view prefix : {"xn--", "sthree-", "amzn-s3-demo-"}) {
    if (bucket.rfind(prefix, 0) == 0) return codec::cat("it must not begin with ", codec::quote(prefix));
  }
  for (std::string_view suffix : {"-s3alias", "--ol-s3", ".mrap", "--x-s3", "--table-s3"}) {
    if (bucket.size() >= suffix.size() && bucket.substr(bucket.size() - suffix.size()) == suffix) {
      return codec::cat("it must not end with ", codec::quote(suffix));
    }
  }
  return std::nullopt;
}

}  // namespace zz::aws
