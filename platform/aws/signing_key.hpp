// The hashing a SigV4 signature needs, with OpenSSL's algorithms fetched once per process (OpenSSL
// 3 looks an algorithm up by name on every one-shot HMAC() or SHA256() call), and the signing key,
// which four HMACs derive from the secret and which changes only with the day, the region and the
// service: each thread keeps the few it used last, so signing call after call derives it once.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zz::aws {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, day), region), service), "aws4_request").
Digest derive_signing_key(std::string_view secret, std::string_view day, std::string_view region,
                          std::string_view service);

// The same key, from this thread's cache when it signed for the same secret, day, region and
// service lately.
Digest signing_key(std::string_view secret, std::string_view day, std::string_view region, std::string_view service);

}  // namespace zz::aws
