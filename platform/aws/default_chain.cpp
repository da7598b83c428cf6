/*
 * Builds the default credentials chain: five sources tried in a fixed order, each answer checked
 * before it is returned, and the whole chain wrapped in a cache that refreshes ahead of expiry.
 * default_credentials_chain first sets up an HTTP client whose trust comes from the environment or
 * the selected profile, then hands it, the region and the environment to make_provider_chain.
 */
#include "platform/aws/default_chain.hpp"

#include <vector>

#include "platform/aws/endpoint.hpp"
#include "platform/aws/profile_file.hpp"
#include "platform/aws/wire.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {
namespace asio = boost::asio;
namespace {

struct Source {
  std::string_view name;
  SharedProvider provider;
};

class ChainProvider final : public CredentialsProvider {
 public:
  ChainProvider(std::vector<Source> sources, std::function<SystemTime()> now) : sources_(std::move(sources)), now_(std::move(now)) {}

  // The first source that answers wins, after check_sendable and check_not_expired under its name;
  // a NotLoaded failure is noted and the next is tried, any other failure is returned as is.
  // Example: if all five report NotLoaded, the error lists each as "name: text", separated by ";
  // ".
  asio::awaitable<CredentialsResult<Credentials>> provide() override {
    std::string skipped;
    for (const Source& source : sources_) {
      auto got = co_await source.provider->provide();
      if (got) {
        auto sendable = detail::check_sendable(std::move(*got), source.name);
        if (!sendable) co_return unexpected(std::move(sendable).error());
        co_return detail::check_not_expired(std::move(*sendable), now_(), source.name);
      }
      if (got.error().kind != CredentialsErrorKind::NotLoaded) co_return unexpected(std::move(got).error());
      skipped += codec::cat(skipped.empty() ? "" : "; ", source.name, ": ", got.error().text);
    }
    co_return unexpected(credentials_error(CredentialsErrorKind::NotLoaded, codec::cat("no source gave credentials (", skipped, ")")));
  }

 private:
  std::vector<Source> sources_;
  std::function<SystemTime()> now_;
};

}  // namespace

SharedProvider make_provider_chain(ProviderContext ctx) {
  std::vector<Source> sources = {
      {"the environment", environment_provider(ctx.env)},
      {"the shared config files", profile_provider(ctx)},
      {"web identity", web_identity_provider(ctx)},
      {"the container endpoint", container_provider(ctx)},
      {"instance metadata", imds_provider(ctx)},
  };
  auto now = ctx.now;
  // The same clock drives the expiry check in the chain and the cache's refresh, so both agree on
  // what is stale.
  return caching_provider(std::make_shared<ChainProvider>(std::move(sources), now), kRefreshBeforeExpiry, now);
}

CredentialsResult<SharedProvider> default_credentials_chain(asio::any_io_executor ex, std::string region, Environment env) {
  // Only the trust settings are read now; the files are read again, whole, on each resolution.
  auto profiles = load_profiles(env);
  const Profile* profile = profiles ? profiles->profile(selected_profile_name(env)) : nullptr;
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(60);
  options.tls = tls_config(env, profile);
  auto http = net::HttpClient::create(std::move(ex), std::move(options));
  if (!http) return unexpected(credentials_error(CredentialsErrorKind::Invalid, http.error().text));
  ProviderContext ctx;
  ctx.env = std::move(env);
  ctx.region = std::move(region);
  ctx.http = std::move(*http);
  return make_provider_chain(std::move(ctx));
}

}  // namespace zz::aws
