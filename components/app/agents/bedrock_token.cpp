/*
 * Mints a Bedrock bearer token without any network call. The region and the lifetime are checked,
 * and the expiry is clamped to the credentials' own expiry. A SigV4 presigned POST URL for the
 * CallWithBearerToken action is then signed for the requested lifetime. The URL loses its scheme,
 * gains the version suffix, is base64-encoded and is put behind the API-key prefix.
 */
#include "components/app/agents/bedrock_token.hpp"

#include "components/core/prelude/duration.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"

namespace zz::agents {
namespace {

using codec::cat;

constexpr std::string_view kSigningName = "bedrock";
constexpr std::string_view kAction = "CallWithBearerToken";
constexpr std::string_view kVersionSuffix = "&Version=1";

}  // namespace

// The conversion's own error passes through unchanged; whether the number falls between 1 s and 12
// hours is checked only later, by presign_bedrock_token.
Result<TimeSpan> token_ttl_or_default(std::optional<double> ttl_seconds) {
  if (!ttl_seconds) return kTokenDuration;
  return duration_of_secs_f64(*ttl_seconds);
}

Status check_token_region(const Region& region) {
  const std::string_view name = region_name(region);
  if (aws::is_valid_region_name(name)) return {};
  return fail(ErrorKind::InvalidArg,
              cat("the region name ", codec::quote(name),
                  " cannot be part of a host name, so no Bedrock token is minted for it: a region name is letters, "
                  "digits and \"-\", 1 to 63 characters, neither starting nor ending with \"-\""));
}

Result<BearerToken> presign_bedrock_token(const aws::Credentials& credentials, const Region& region, TimeSpan lifetime,
                                          SystemTime now) {
  if (auto checked = check_token_region(region); !checked) return fail(std::move(checked).error());
  if (lifetime < TimeSpan::from_secs(1) || lifetime > kTokenDuration) {
    return fail(ErrorKind::InvalidArg,
                cat("a Bedrock bearer token lives between 1 and ", kTokenDuration.secs, " seconds (",
                    kTokenDuration.secs / 3600, " hours); ", lifetime.secs,
                    " seconds was asked for. The ceiling is the token generator's `TOKEN_DURATION`, and the service "
                    "additionally caps validity at the signing credentials' own expiry."));
  }
  // Example: a 12-hour lifetime with credentials that expire in one hour gives expires_at = now +
  // 1 h, while the presign below is still made for the full lifetime. Credentials that have
  // already expired leave expires_at at or before now and are refused.
  SystemTime expires_at = now + std::chrono::duration_cast<SystemTime::duration>(lifetime.to_chrono());
  if (credentials.expiry && *credentials.expiry < expires_at) expires_at = *credentials.expiry;
  if (expires_at <= now) {
    return fail(ErrorKind::InvalidArg, "AWS signing credentials have expired; obtain a fresh session");
  }

  aws::SigningParams params{std::string(region_name(region)), std::string(kSigningName), now,
                            aws::SigningSettings::standard()};
  aws::SignableRequest request{"POST", cat("https://", kBedrockHost, "/?Action=", kAction), {}, {}};
  // The host header carries the same host as the URL, so the signature covers it.
  request.headers.add("host", std::string(kBedrockHost));
  auto presigned = aws::presign_url(request, credentials, params, std::chrono::seconds(lifetime.secs));
  if (!presigned) {
    aws::SigningError cause = std::move(presigned).error();
    return fail(Error(ErrorKind::Unexpected, cat("SigV4 presigning failed: ", describe(cause)))
                    .with_source(std::move(cause)));
  }
  std::string_view url = presigned->url;
  url.remove_prefix(std::string_view("https://").size());
  return BearerToken{cat(kBearerTokenPrefix, codec::base64_encode(cat(url, kVersionSuffix))), region, expires_at};
}

double unix_seconds(SystemTime t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return TimeSpan::from_chrono(since).as_secs_f64();
}

}  // namespace zz::agents
