/*
 * Builds AWS Signature Version 4 signatures, either as headers or as a presigned URL. prepare runs
 * first: it checks the credentials and parameters, parses the URL, formats the UTC timestamps and
 * credential scope, and collects the canonical headers into a sorted map. sign_request then adds
 * its own x-amz headers to that map, while presign_url moves the signing values into the query.
 * Both paths then build the canonical request, hash it into the string to sign, and sign that with
 * a key that sign_string derives afresh.
 */
#include "platform/aws/sigv4.hpp"

#include <algorithm>
#include <ctime>
#include <map>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/url.hpp"

namespace zz::aws {
namespace {

// The algorithm name appears both in the string to sign and in the credential it reports, in a
// header or the query.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Returns the raw digest bytes, 32 for SHA-256, as a string, so a result can key the next HMAC in
// the chain.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// ASCII only; other bytes pass unchanged, which is enough for header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string trim_all(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // pending_space is set only once something has been output, so leading blanks are dropped.
      // Trailing blanks set it but nothing follows to flush it. For example, "  a \t b  " becomes
      // "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// -1 marks a character that is not a hex digit, which percent_decode uses to keep malformed
// escapes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is copied as is: "%41" becomes "A", while "%4G" and a
    // trailing "%4" stay literal.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Times {
  std::string amz_date;  // 20260102T030405Z
  std::string day;       // 20260102
};

// gmtime_r gives UTC, as the signature requires. The 16-character timestamp fits buf, and its
// first eight characters are the day, so "20260102T030405Z" gives "20260102".
Times format_times(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  Times out{buf, std::string(buf, 8)};
  return out;
}

std::string canonical_uri(const net::Url& url, const SigningSettings& s) {
  // A parsed URL's path is never empty.
  std::string path = url.path();
  // In single-encoding mode, the path is signed exactly as parsed and is not normalised either.
  if (!s.double_uri_encode) return path;
  if (s.normalize_path) path = remove_dot_segments(path);
  // The path is already encoded, so its '%' is encoded again: "/a%20b" becomes "/a%2520b". Slashes
  // are kept.
  return uri_encode(path, true);
}

// Everything both signing paths need before the x-amz values are added. Keeping the headers in a
// std::map gives the sorted order that the canonical request and the signed header list need.
struct Prepared {
  net::Url url;
  Times times;
  std::string scope;
  std::map<std::string, std::string> canonical_headers;  // lower name -> joined, trimmed values
};

// Checks run in order and the first failure is returned. The URL is parsed only after the
// credentials, region and signing name pass.
zz::Expected<Prepared, SigningError> prepare(const SignableRequest& request, const Credentials& credentials,
                                             const SigningParams& params) {
  if (credentials.access_key_id.empty()) return unexpected(SigningError{"the credentials have no access key id"});
  if (credentials.secret_access_key.empty()) return unexpected(SigningError{"the credentials have no secret access key"});
  if (params.region.empty()) return unexpected(SigningError{"no signing region"});
  if (params.service.empty()) return unexpected(SigningError{"no signing name"});
  auto url = net::parse_url(request.url);
  if (!url) return unexpected(SigningError{url.error().text});
  Prepared p{*url, format_times(params.time), {}, {}};
  p.scope = codec::cat(p.times.day, "/", params.region, "/", params.service, "/aws4_request");
  for (const net::HeaderField& f : request.headers) {
    std::string name = lower(f.name);
    if (is_unsigned_header(name) || name == "authorization") continue;
    // Headers the signer sets itself replace any given ones.
    if (name == "x-amz-date" || name == "x-amz-security-token" || name == "x-amz-content-sha256") continue;
    std::string value = trim_all(f.value);
    auto [it, fresh] = p.canonical_headers.emplace(name, value);
    // Repeated names, in any case, join in the order given: "X-A: 1" and "x-a: 2" give "x-a" with
    // "1,2".
    if (!fresh) it->second += codec::cat(",", value);
  }
  // A Host header given by the caller is kept; otherwise the URL supplies one, since host is
  // always signed.
  if (!p.canonical_headers.count("host")) p.canonical_headers.emplace("host", p.url.host_header());
  return p;
}

// The map's order makes the list sorted, for example "host;x-amz-date".
std::string signed_header_list(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string build_canonical_request(std::string_view method, const std::string& uri, const std::string& query,
                                    const std::map<std::string, std::string>& headers, std::string_view payload_hash) {
  std::string out = codec::cat(method, "\n", uri, "\n", query, "\n");
  for (const auto& [name, value] : headers) out += codec::cat(name, ":", value, "\n");
  // Each header line already ends in a newline, so this extra newline leaves the blank line
  // between headers and the signed header list.
  out += codec::cat("\n", signed_header_list(headers), "\n", payload_hash);
  return out;
}

// The four-step key chain is rebuilt from the secret on every signature before the final HMAC, and
// the result is lowercase hex of 32 bytes.
std::string sign_string(const Credentials& c, const Times& t, const SigningParams& p, const std::string& string_to_sign) {
  std::string key = hmac(codec::cat("AWS4", c.secret_access_key), t.day);
  key = hmac(key, p.region);
  key = hmac(key, p.service);
  key = hmac(key, "aws4_request");
  std::string mac = hmac(key, string_to_sign);
  return codec::hex_encode(mac);
}

std::string string_to_sign_of(const Prepared& p, const std::string& canonical_request) {
  return codec::cat(kAlgorithm, "\n", p.times.amz_date, "\n", p.scope, "\n", sha256_hex(canonical_request));
}

}  // namespace

std::string describe(const SigningError& e) { return e.text; }
std::string debug_describe(const SigningError& e) { return codec::cat("SigningError { text: ", codec::quote(e.text), " }"); }

// Expects an already lowercased name and matches it exactly.
bool is_unsigned_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection", "expect", "keep-alive", "proxy-authenticate",
                                                "proxy-authorization", "te", "trailer", "transfer-encoding",
                                                "upgrade", "user-agent", "x-amzn-trace-id"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return codec::hex_encode(std::span<const unsigned char>(digest, sizeof digest));
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. A space becomes "%20", and
// "/" is kept only when keep_slash is set.
std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// An empty path becomes "/". Otherwise ".." drops the last kept segment, and "." and empty
// segments vanish. "/a/./b/../c/" becomes "/a/c/", and "/.." becomes "/".
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The condition uses <= so that a path ending in '/' still visits the empty segment after it;
  // that segment is then skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out += kept[i];
  }
  if (path.back() == '/' && !kept.empty()) out.push_back('/');
  return out;
}

// Each key and value is decoded and then encoded again, so "a/b" and "a%2Fb" both become "a%2Fb".
// A pair without '=' gets an empty value, and empty pairs from "&&" are skipped. Sorting is by
// key, then by value: "b=2&a=1&a" becomes "a=&a=1&b=2".
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.emplace_back(uri_encode(percent_decode(key), false), uri_encode(percent_decode(value), false));
    }
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += codec::cat(k, "=", v);
  }
  return out;
}

zz::Expected<SigningOutput, SigningError> sign_request(const SignableRequest& request, const Credentials& credentials,
                                                       const SigningParams& params) {
  Prepared p = ZZ_TRY(prepare(request, credentials, params));
  const SigningSettings& s = params.settings;
  std::string payload_hash = sha256_hex(request.payload);
  SigningOutput out;
  // Every value added goes to the output headers, but only those marked sign enter the canonical
  // headers. prepare had dropped any given copies of these names, so these replace them.
  auto add = [&](std::string name, std::string value, bool sign) {
    if (sign) p.canonical_headers[name] = value;
    out.headers.add(std::move(name), std::move(value));
  };
  // These must reach the map before the canonical request is built, or they would not be signed.
  add("x-amz-date", p.times.amz_date, true);
  // The token is always sent, but it is signed only when sign_session_token is set.
  if (credentials.session_token) add("x-amz-security-token", *credentials.session_token, s.sign_session_token);
  if (s.content_sha256_header) add("x-amz-content-sha256", payload_hash, true);

  out.canonical_request = build_canonical_request(request.method, canonical_uri(p.url, s), canonical_query(p.url.query()),
                                                  p.canonical_headers, payload_hash);
  out.string_to_sign = string_to_sign_of(p, out.canonical_request);
  out.signature = sign_string(credentials, p.times, params, out.string_to_sign);
  out.headers.add("authorization", codec::cat(kAlgorithm, " Credential=", credentials.access_key_id, "/", p.scope,
                                              ", SignedHeaders=", signed_header_list(p.canonical_headers),
                                              ", Signature=", out.signature));
  return out;
}

zz::Expected<PresignOutput, SigningError> presign_url(const SignableRequest& request, const Credentials& credentials,
                                                      const SigningParams& params, std::chrono::seconds expires) {
  // The limit is 7 × 24 × 3600 = 604800 seconds, checked before the request is prepared.
  if (expires.count() < 1 || expires.count() > 7 * 24 * 3600) {
    return unexpected(SigningError{codec::cat("a presigned URL must expire within 1 to 604800 seconds, not ",
                                              static_cast<std::int64_t>(expires.count()))});
  }
  Prepared p = ZZ_TRY(prepare(request, credentials, params));
  const SigningSettings& s = params.settings;
  // The query the URL is sent with: the request's own parameters, then the signing parameters.
  std::string query = p.url.query();
  auto append = [&](std::string_view name, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    query += codec::cat(name, "=", uri_encode(value, false));
  };
  append("X-Amz-Algorithm", kAlgorithm);
  append("X-Amz-Credential", codec::cat(credentials.access_key_id, "/", p.scope));
  append("X-Amz-Date", p.times.amz_date);
  append("X-Amz-Expires", std::to_string(expires.count()));
  // The signed headers here come from prepare alone, because the date and token travel in the
  // query, not in headers.
  append("X-Amz-SignedHeaders", signed_header_list(p.canonical_headers));
  if (credentials.session_token) append("X-Amz-Security-Token", *credentials.session_token);
  // With content_sha256_header set, the payload is not hashed and the literal UNSIGNED-PAYLOAD is
  // signed instead.
  std::string payload_hash = s.content_sha256_header ? std::string(kUnsignedPayload) : sha256_hex(request.payload);

  PresignOutput out;
  out.canonical_request = build_canonical_request(request.method, canonical_uri(p.url, s), canonical_query(query),
                                                  p.canonical_headers, payload_hash);
  out.string_to_sign = string_to_sign_of(p, out.canonical_request);
  out.signature = sign_string(credentials, p.times, params, out.string_to_sign);
  std::string base = request.url.substr(0, request.url.find_first_of("?#"));
  // The signature is added after signing and is not part of the canonical query it signs.
  out.url = codec::cat(base, "?", query, "&X-Amz-Signature=", out.signature);
  return out;
}

}  // namespace zz::aws
