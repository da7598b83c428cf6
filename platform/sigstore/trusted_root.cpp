#include "platform/sigstore/trusted_root.hpp"

#include <charconv>
#include <set>

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/sigstore/json_fields.hpp"

namespace zz::sigstore {
namespace {

constexpr std::string_view kMediaType = "application/vnd.dev.sigstore.trustedroot+json;version=0.1";

bool read_digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + n, out);
  return ec == std::errc() && end == text.data() + pos + n;
}

Result<Validity> parse_validity(const Json& parent, std::string_view path) {
  Validity v;
  const Json* valid_for = ZZ_TRY(object_member(parent, path, "validFor"));
  std::string vpath = member_path(path, "validFor");
  std::string start = ZZ_TRY(string_member(*valid_for, vpath, "start"));
  auto s = parse_rfc3339(start);
  if (!s) return unexpected(codec::cat(vpath, ".start is not a time: ", start));
  v.start = *s;
  if (has_member(*valid_for, "end")) {
    std::string end = ZZ_TRY(string_member(*valid_for, vpath, "end"));
    auto e = parse_rfc3339(end);
    if (!e) return unexpected(codec::cat(vpath, ".end is not a time: ", end));
    v.end = *e;
  }
  return v;
}

Result<TrustedLog> parse_log(const Json& j, std::string_view path) {
  TrustedLog log;
  log.base_url = ZZ_TRY(string_member(j, path, "baseUrl"));
  log.hash_algorithm = ZZ_TRY(string_member(j, path, "hashAlgorithm"));
  const Json* key = ZZ_TRY(object_member(j, path, "publicKey"));
  std::string key_path = member_path(path, "publicKey");
  std::string der = ZZ_TRY(base64_member(*key, key_path, "rawBytes"));
  log.key_details = ZZ_TRY(string_member(*key, key_path, "keyDetails"));
  log.valid = ZZ_TRY(parse_validity(*key, key_path));
  PkeyPtr pkey = parse_public_key_der(der);
  if (!pkey) return unexpected(codec::cat(key_path, ".rawBytes is not a public key"));
  log.key = std::shared_ptr<EVP_PKEY>(pkey.release(), EVP_PKEY_free);
  const Json* log_id = ZZ_TRY(object_member(j, path, "logId"));
  log.log_id = ZZ_TRY(base64_member(*log_id, member_path(path, "logId"), "keyId"));
  return log;
}

Result<TrustedAuthority> parse_authority(const Json& j, std::string_view path) {
  TrustedAuthority authority;
  authority.uri = ZZ_TRY(string_member(j, path, "uri"));
  const Json* chain = ZZ_TRY(object_member(j, path, "certChain"));
  std::string chain_path = member_path(path, "certChain");
  const Json* certs = ZZ_TRY(array_member(*chain, chain_path, "certificates"));
  std::string certs_path = member_path(chain_path, "certificates");
  for (const Json& c : *certs) {
    std::string der = ZZ_TRY(base64_member(c, certs_path, "rawBytes"));
    X509Ptr cert = parse_certificate_der(der);
    if (!cert) return unexpected(codec::cat(certs_path, " holds something that is not a certificate"));
    authority.chain.emplace_back(cert.release(), X509_free);
  }
  if (authority.chain.empty())
    return unexpected(codec::cat("the authority ", authority.uri, " has an empty certificate chain"));
  authority.valid = ZZ_TRY(parse_validity(j, path));
  return authority;
}

template <class T, class Parse>
Result<std::vector<T>> parse_list(const Json& doc, std::string_view name, Parse parse) {
  std::vector<T> out;
  if (!has_member(doc, name)) return out;
  const Json* items = ZZ_TRY(array_member(doc, "", name));
  for (std::size_t i = 0; i < items->size(); ++i)
    out.push_back(ZZ_TRY(parse((*items)[i], codec::cat(name, "[", static_cast<std::uint64_t>(i), "]"))));
  return out;
}

Result<void> check_unique_ids(const std::vector<TrustedLog>& logs) {
  std::set<std::string> seen;
  for (const auto& log : logs)
    if (!seen.insert(log.log_id).second)
      return unexpected(codec::cat("the log ID ", codec::base64_encode(log.log_id), " occurs twice"));
  return {};
}

}  // namespace

std::optional<std::time_t> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  struct tm tm {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':' || (text.back() != 'Z' && text.back() != 'z'))
    return std::nullopt;
  if (!read_digits(text, 0, 4, year) || !read_digits(text, 5, 2, month) || !read_digits(text, 8, 2, day) ||
      !read_digits(text, 11, 2, hour) || !read_digits(text, 14, 2, minute) || !read_digits(text, 17, 2, second))
    return std::nullopt;
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

const TrustedLog* TrustedRoots::find_tlog(std::string_view log_id) const {
  for (const auto& log : tlogs)
    if (log.log_id == log_id) return &log;
  return nullptr;
}

Result<TrustMaterial> load_trusted_root(std::string_view trusted_root_json) {
  Json doc = ZZ_TRY(parse_json(trusted_root_json, "the trusted root"));
  if (!doc.is_object()) return unexpected(std::string("the trusted root is not a JSON object"));
  std::string media_type = ZZ_TRY(string_member(doc, "", "mediaType"));
  if (media_type != kMediaType)
    return unexpected(codec::cat("unsupported trusted root media type ", codec::quote(media_type)));
  auto roots = std::make_shared<TrustedRoots>();
  roots->tlogs = ZZ_TRY(parse_list<TrustedLog>(doc, "tlogs", parse_log));
  roots->certificate_authorities =
      ZZ_TRY(parse_list<TrustedAuthority>(doc, "certificateAuthorities", parse_authority));
  roots->ctlogs = ZZ_TRY(parse_list<TrustedLog>(doc, "ctlogs", parse_log));
  roots->timestamp_authorities = ZZ_TRY(parse_list<TrustedAuthority>(doc, "timestampAuthorities", parse_authority));
  ZZ_CHECK(check_unique_ids(roots->tlogs));
  ZZ_CHECK(check_unique_ids(roots->ctlogs));
  return TrustMaterial{std::move(roots)};
}

}  // namespace zz::sigstore
