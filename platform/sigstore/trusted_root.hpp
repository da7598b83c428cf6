// The trusted root's logs and authorities, each with the window in which it may be relied on.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sigstore/ossl.hpp"
#include "platform/sigstore/verify.hpp"

namespace zz::sigstore {

struct Validity {
  std::time_t start = 0;
  std::optional<std::time_t> end;
  bool contains(std::time_t t) const { return t >= start && (!end || t <= *end); }
};

// A transparency log (Rekor) or certificate-transparency log.
struct TrustedLog {
  std::string base_url;
  std::string hash_algorithm;  // "SHA2_256"
  std::string key_details;     // "PKIX_ECDSA_P256_SHA_256", "PKIX_ED25519", ...
  std::string log_id;          // raw bytes
  std::shared_ptr<EVP_PKEY> key;
  Validity valid;
};

// A certificate authority (Fulcio) or timestamp authority: its chain from the issuing certificate
// up to the self-signed root, last.
struct TrustedAuthority {
  std::string uri;
  std::vector<std::shared_ptr<X509>> chain;
  Validity valid;
};

struct TrustedRoots {
  std::vector<TrustedLog> tlogs;
  std::vector<TrustedAuthority> certificate_authorities;
  std::vector<TrustedLog> ctlogs;
  std::vector<TrustedAuthority> timestamp_authorities;

  const TrustedLog* find_tlog(std::string_view log_id) const;
};

// RFC 3339 times ("2021-01-12T11:53:27Z") in seconds since the epoch, fractions dropped.
std::optional<std::time_t> parse_time(std::string_view text);
std::string format_time(std::time_t t);

}  // namespace zz::sigstore
