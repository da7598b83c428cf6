// The default credential chain of the AWS SDKs, for one region.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/aws/credentials.hpp"
#include "platform/aws/environment.hpp"
#include "platform/aws/providers.hpp"

namespace zz::aws {

// Credentials are served from the cache until this long before they expire.
inline constexpr std::chrono::seconds kRefreshBeforeExpiry{300};

// Tries, in order: environment variables; the selected profile of the shared config and
// credentials files (static keys, assume-role chains, web identity, SSO, credential_process);
// web identity from the environment; the container endpoint; instance metadata. A source that is
// not configured passes to the next; one that is configured but fails ends the search with its
// error. Credentials that have expired are refused; good ones are cached.
SharedProvider make_provider_chain(ProviderContext ctx);

// The chain for `region` with an HTTP client that trusts AWS_CA_BUNDLE (or the profile's
// ca_bundle). Fails (kind Invalid) only when that bundle cannot be loaded.
CredentialsResult<SharedProvider> default_credentials_chain(boost::asio::any_io_executor ex, std::string region,
                                                            Environment env = Environment::process());

}  // namespace zz::aws
