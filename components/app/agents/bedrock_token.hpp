// Bedrock bearer tokens: a SigV4 presign of Bedrock's bearer-token action, turned into text behind
// the service's API-key prefix. Whoever holds one calls Bedrock as the signer until it expires.
// Minting is local computation: nothing is sent anywhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/region.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/base/time_span.hpp"

namespace zz::agents {

using SystemTime = std::chrono::system_clock::time_point;

struct BearerToken {
  std::string token;
  Region region;
  SystemTime expires_at;  // the earlier of signing time plus lifetime and the credentials' expiry
};

// The longest lifetime, and the lifetime when the caller names none.
inline constexpr TimeSpan kTokenDuration = TimeSpan::from_secs(43200);
inline constexpr std::string_view kBedrockHost = "bedrock.amazonaws.com";
inline constexpr std::string_view kBearerTokenPrefix = "bedrock-api-key-";

// Absent: the ceiling; a number through the shared seconds conversion. The range is the presign's.
Result<TimeSpan> token_ttl_or_default(std::optional<double> ttl_seconds);

// The token's region becomes part of the signature's scope and of the Codex base URL's host: it
// must be a host label.
Status check_token_region(const Region& region);

// Checks, in order: the region, the lifetime's range (1 s to 12 hours), the effective expiry
// against `now`; then presigns.
Result<BearerToken> presign_bedrock_token(const aws::Credentials& credentials, const Region& region, TimeSpan lifetime,
                                          SystemTime now);

// Unix seconds as a float: whole seconds plus nanoseconds, 0.0 before the epoch.
double unix_seconds(SystemTime t);

}  // namespace zz::agents
