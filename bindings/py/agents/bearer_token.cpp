// The Python `BearerToken` and the three mint functions. The token text leaves the object only
// through `expose()`: no repr, message or attribute shows it.
#include <cmath>
#include <optional>
#include <string>

#include "bindings/py/agents/agents.hpp"
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "components/core/prelude/duration.hpp"
#include "components/wiring/agents/bedrock_mint.hpp"
#include "platform/codec/text.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using agents::BearerToken;

// Resolves ttl_seconds through agents::token_ttl_or_default and raises its error in Python; per
// the mint docstring, None means the twelve-hour ceiling and anything above it is refused.
TimeSpan lifetime_or_raise(std::optional<double> ttl_seconds) {
  auto lifetime = agents::token_ttl_or_default(ttl_seconds);
  if (!lifetime) raise_error(std::move(lifetime).error());
  return *lifetime;
}

// The only function that returns the token text; the repr and both getters read other fields.
std::string expose(const BearerToken& t) { return t.token; }
Region bearer_token_region_of(const BearerToken& t) { return t.region; }
double expires_at_of(const BearerToken& t) { return agents::unix_seconds(t.expires_at); }

// Shows the token's size rather than its text, and the expiry rounded to the nearest whole second,
// so an expiry 100.6 seconds after the epoch prints as expires_at=101.
std::string bearer_token_repr(const BearerToken& t) {
  return codec::cat("BearerToken(<", static_cast<std::uint64_t>(t.token.size()), " bytes>, region=",
                    region_name(t.region), ", expires_at=",
                    static_cast<std::uint64_t>(std::llround(agents::unix_seconds(t.expires_at))), ")");
}

ZZ_DEFINITION void define(ClassDef<BearerToken>& c) {
  c.doc("A Bedrock bearer token, the region it was minted for, and when it stops working.\n"
        "\n"
        "The object is opaque: `repr` shows the length, and `expose()` is the one door to the text.");
  c.method<&expose>("expose($self)\n--\n\nThe token text, for a caller writing it into an environment themselves.");
  c.getter<&bearer_token_region_of>("region", "The region the token was minted for.");
  c.getter<&expires_at_of>("expires_at",
                           "Effective expiry in Unix seconds, capped at known signing credential expiry.\n"
                           "With missing credential expiry metadata this is only an upper bound.");
  c.repr<&bearer_token_repr>();
}

// The lifetime is checked when mint is called, so a bad ttl_seconds raises at the call itself, not
// later from the awaitable it returns.
asio::awaitable<Result<BearerToken>> mint(Region region, std::optional<double> ttl_seconds) {
  return mint_bedrock_token_from_chain(std::move(region), lifetime_or_raise(ttl_seconds));
}

BearerToken mint_with_credentials(Region region, std::string access_key_id, std::string secret_access_key,
                                  std::optional<std::string> session_token, double credentials_expires_at,
                                  std::optional<double> ttl_seconds) {
  // The float expiry becomes a duration since the epoch first; values that conversion refuses
  // raise here.
  auto since_epoch = duration_of_secs_f64(credentials_expires_at);
  if (!since_epoch) raise_error(std::move(since_epoch).error());
  // The largest whole second SystemTime's duration can count, less one, leaving room for a
  // fractional part, so an expiry that passes the check below fits the cast after it.
  constexpr std::uint64_t kLatestSecond =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(agents::SystemTime::duration::max())
                                     .count()) - 1;
  if (since_epoch->secs > kLatestSecond) raise_error(invalid_arg_error("credential expiry is out of range"));
  // duration_cast drops any precision finer than SystemTime's tick.
  const agents::SystemTime expiry{std::chrono::duration_cast<agents::SystemTime::duration>(since_epoch->to_chrono())};
  // The TTL is checked after the expiry and before the keys, so with several bad arguments the
  // first in that order is the one reported.
  const TimeSpan lifetime = lifetime_or_raise(ttl_seconds);
  if (access_key_id.empty() || secret_access_key.empty()) {
    raise_error(invalid_arg_error("explicit AWS signing credentials must not be empty"));
  }
  const aws::Credentials credentials{std::move(access_key_id), std::move(secret_access_key), std::move(session_token),
                                     expiry};
  // Signs against the current system clock, so the token's lifetime counts from this call.
  auto token = agents::presign_bedrock_token(credentials, region, lifetime, std::chrono::system_clock::now());
  if (!token) raise_error(std::move(token).error());
  return std::move(*token);
}

}  // namespace

// Builds BearerToken's Python type from define above.
PyTypeObject* PyClass<BearerToken>::make_type() { return class_type<BearerToken>(define); }

// The blocking and awaitable entry points wrap the same mint, while the explicit-credentials mint
// is registered blocking only.
ZZ_DEFINITION void register_bearer_token_mints(Registrar& r) {
  r.add_function(function_def<&mint>(
      "mint_bedrock_token(region, *, ttl_seconds=None)\n--\n\n"
      "Mints a Bedrock bearer token from the default credential chain.\n"
      "\n"
      "The token is a SigV4 presign of a POST of the bearer-token action to the Bedrock\n"
      "endpoint, base64-encoded behind the fixed prefix: the recipe of the service's reference\n"
      "token generator, done in process, with nothing sent. `ttl_seconds` defaults to the\n"
      "ceiling, twelve hours; more is refused."));
  r.add_function(awaitable_function_def<&mint, OnCancel::Abort>(
      "mint_bedrock_token_async(region, *, ttl_seconds=None)\n--\n\nThe awaitable twin of `mint_bedrock_token`."));
  r.add_function(function_def<&mint_with_credentials>(
      "mint_bedrock_token_with_credentials(region, *, access_key_id, secret_access_key, session_token=None, "
      "credentials_expires_at, ttl_seconds=None)\n--\n\n"
      "Mint with explicit STS credentials and their expiry without changing process env.\n"
      "\n"
      "`credentials_expires_at` is Unix seconds from STS Expiration. Secrets never enter repr."));
}

}  // namespace zz::py
