/*
 * Parses a trusted-root JSON document into one shared TrustedRoots. It first checks the media
 * type, then reads four optional lists (tlogs, certificateAuthorities, ctlogs,
 * timestampAuthorities) through one generic list reader. Each element goes through a per-kind
 * parser that carries a JSON path for its error texts. Logs get a decoded public key and a
 * validity window, and authorities get a non-empty DER certificate chain and a window. The first
 * failure anywhere refuses the whole root. Log IDs are then checked for duplicates within each
 * list, because find_tlog returns the first match. The file also converts RFC 3339 times to and
 * from time_t.
 */
#include "platform/sigstore/trusted_root.hpp"

#include <set>

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/codec/timestamp.hpp"
#include "platform/sigstore/json_fields.hpp"

namespace zz::sigstore {
namespace {

// Compared byte for byte, so any other version string, or the same one spelled differently, is
// refused.
constexpr std::string_view kMediaType = "application/vnd.dev.sigstore.trustedroot+json;version=0.1";

// Reads parent.validFor. start is required and end is optional. A missing end leaves the window
// open, so Validity::contains accepts every time at or after start. A time that does not parse is
// refused with the member's path and the offending text.
Result<Validity> parse_validity(const Json& parent, std::string_view path) {
  Validity v;
  const Json* valid_for = ZZ_TRY(object_member(parent, path, "validFor"));
  std::string vpath = member_path(path, "validFor");
  std::string start = ZZ_TRY(string_member(*valid_for, vpath, "start"));
  auto s = parse_time(start);
  if (!s) return unexpected(codec::cat(vpath, ".start is not a time: ", start));
  v.start = *s;
  // Tested first, so that a missing end is not turned into an error by string_member.
  if (has_member(*valid_for, "end")) {
    std::string end = ZZ_TRY(string_member(*valid_for, vpath, "end"));
    auto e = parse_time(end);
    if (!e) return unexpected(codec::cat(vpath, ".end is not a time: ", end));
    v.end = *e;
  }
  return v;
}

// Every member is required. The key details string is not compared with the key here; entry_log in
// verify.cpp does that through check_key_details.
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
  // Ownership moves from the unique PkeyPtr into a shared_ptr that frees with EVP_PKEY_free, so
  // copies of a TrustedLog share one key.
  log.key = std::shared_ptr<EVP_PKEY>(pkey.release(), EVP_PKEY_free);
  log.log_id = ZZ_TRY(log_id_member(j, path));
  return log;
}

Result<TrustedAuthority> parse_authority(const Json& j, std::string_view path) {
  TrustedAuthority authority;
  authority.uri = ZZ_TRY(string_member(j, path, "uri"));
  const Json* chain = ZZ_TRY(object_member(j, path, "certChain"));
  std::string chain_path = member_path(path, "certChain");
  const Json* certs = ZZ_TRY(array_member(*chain, chain_path, "certificates"));
  std::string certs_path = member_path(chain_path, "certificates");
  // Each element needs a rawBytes member. Certificates are kept in document order, and nothing
  // here checks that they chain.
  for (const Json& c : *certs) {
    std::string der = ZZ_TRY(base64_member(c, certs_path, "rawBytes"));
    X509Ptr cert = parse_certificate_der(der);
    if (!cert) return unexpected(codec::cat(certs_path, " holds something that is not a certificate"));
    authority.chain.emplace_back(cert.release(), X509_free);
  }
  // An empty certificates array parses, but it is refused here, after the loop.
  if (authority.chain.empty())
    return unexpected(codec::cat("the authority ", authority.uri, " has an empty certificate chain"));
  // An authority's window sits on the authority object itself, while a log's window sits under
  // publicKey.
  authority.valid = ZZ_TRY(parse_validity(j, path));
  return authority;
}

// A missing list gives an empty vector rather than an error. A list that is present must be an
// array, and each element's path, such as "tlogs[2]", is passed to the parser for its error texts.
template <class T, class Parse>
Result<std::vector<T>> parse_list(const Json& doc, std::string_view name, Parse parse) {
  std::vector<T> out;
  if (!has_member(doc, name)) return out;
  const Json* items = ZZ_TRY(array_member(doc, "", name));
  for (std::size_t i = 0; i < items->size(); ++i)
    out.push_back(ZZ_TRY(parse((*items)[i], codec::cat(name, "[", static_cast<std::uint64_t>(i), "]"))));
  return out;
}

// set::insert reports false for an ID already seen. The ID is shown in base64 because it is raw
// bytes. Only one list is checked at a time, so the same ID in both tlogs and ctlogs is accepted.
Result<void> check_unique_ids(const std::vector<TrustedLog>& logs) {
  std::set<std::string> seen;
  for (const auto& log : logs)
    if (!seen.insert(log.log_id).second)
      return unexpected(codec::cat("the log ID ", codec::base64_encode(log.log_id), " occurs twice"));
  return {};
}

}  // namespace

std::optional<std::time_t> parse_time(std::string_view text) {
  auto t = codec::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::to_time_t(*t);
}

std::string format_time(std::time_t t) { return codec::format_rfc3339(std::chrono::system_clock::from_time_t(t)); }

// A linear scan that returns the first log with that raw ID, or nullptr when no log has it.
const TrustedLog* TrustedRoots::find_tlog(std::string_view log_id) const {
  for (const auto& log : tlogs)
    if (log.log_id == log_id) return &log;
  return nullptr;
}

Result<TrustMaterial> load_trusted_root(std::string_view trusted_root_json) {
  ErrorQueueGuard clear_errors;
  Json doc = ZZ_TRY(parse_json(trusted_root_json, "the trusted root"));
  if (!doc.is_object()) return unexpected(std::string("the trusted root is not a JSON object"));
  std::string media_type = ZZ_TRY(string_member(doc, "", "mediaType"));
  if (media_type != kMediaType)
    return unexpected(codec::cat("unsupported trusted root media type ", codec::quote(media_type)));
  // Built as mutable, then moved into TrustMaterial as shared_ptr<const>, so every copy of the
  // material shares this one object.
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
