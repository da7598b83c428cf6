/*
 * Mints a Bedrock bearer token for a region. It checks the region, loads the region's
 * configuration on the blocking pool, asks that configuration's credentials provider for
 * credentials, and then presigns with the current wall-clock time. A configuration failure of the
 * Credentials kind and a provider that found nothing both become the same no-provider message.
 * Other provider failures keep their description and are attached as the source.
 */
#include "components/wiring/agents/bedrock_mint.hpp"

#include <functional>

#include "components/edges/control/region_config.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/spawn_blocking.hpp"

namespace zz {
namespace {

constexpr std::string_view kNoProvider =
    "no credentials provider resolved, so no Bedrock token can be minted. The default chain looks at environment "
    "variables, the shared config files, SSO, a credential process, then the EC2 instance metadata service; none of "
    "them answered.";

}  // namespace

boost::asio::awaitable<Result<agents::BearerToken>> mint_bedrock_token_from_chain(Region region, TimeSpan lifetime) {
  if (auto checked = agents::check_token_region(region); !checked) co_return fail(std::move(checked).error());
  // Loading the configuration reads files and the trust store: work for the blocking pool, not for
  // a worker thread whose other tasks would wait behind it.
  std::function<Result<control::RegionConfig>()> load = [region] { return control::load_region_config(region); };
  auto config = co_await rt::spawn_blocking(std::move(load));
  if (!config) {
    // Turns a credentials failure while loading the configuration into the same message as an
    // empty chain, replacing its own text.
    if (config.error().kind == ErrorKind::Credentials) co_return fail(ErrorKind::Credentials, std::string(kNoProvider));
    co_return fail(std::move(config).error());
  }
  auto credentials = co_await config->credentials->provide();
  if (!credentials) {
    aws::CredentialsError cause = std::move(credentials).error();
    // NotLoaded means no link of the chain answered. The message explains the chain, and the cause
    // stays attached as the source.
    if (cause.kind == aws::CredentialsErrorKind::NotLoaded) {
      co_return fail(Error(ErrorKind::Credentials, std::string(kNoProvider)).with_source(std::move(cause)));
    }
    co_return fail(Error(ErrorKind::Credentials,
                         codec::cat("the credential chain resolved but could not provide credentials: ", describe(cause)))
                       .with_source(std::move(cause)));
  }
  // The current time is passed in, so the presign's lifetime and expiry checks use the wall clock.
  co_return agents::presign_bedrock_token(*credentials, region, lifetime, std::chrono::system_clock::now());
}

}  // namespace zz
