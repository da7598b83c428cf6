// What every signed call of one region needs from the AWS configuration: the credentials provider
// of the default chain, the trust settings, and the endpoint of each service (configured or
// public). Shared by the control-plane transport and the S3 and STS calls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/region.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/aws/environment.hpp"
#include "platform/aws/profile_file.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/net/http_client.hpp"

namespace zz::control {

// The region name must be a host label before it goes into any host name (and any signed
// request): InvalidArg otherwise.
Status check_region_host_label(const Region& region);

struct RegionConfig {
  aws::SharedProvider credentials;
  aws::Environment env;
  std::optional<aws::Profile> profile;  // the selected profile, when the shared files have one

  // The service's base URL without a trailing "/": the configured endpoint of `service_id`
  // (AWS_ENDPOINT_URL_<ID>, AWS_ENDPOINT_URL, the profile's endpoint_url), else
  // "https://<prefix>.<region>.amazonaws.com".
  std::string endpoint(std::string_view service_id, std::string_view prefix, std::string_view region) const;
  bool endpoint_is_configured(std::string_view service_id) const;
  // The system's trust store plus AWS_CA_BUNDLE (or the profile's ca_bundle).
  net::TlsConfig tls() const;
};

// The default credential chain for the region, with the region set explicitly, and the settings
// the endpoints and trust are read from. Precondition "could not build the HTTP client: {}" when
// the configured trust cannot be loaded.
Result<RegionConfig> load_region_config(const Region& region, aws::Environment env = aws::Environment::process());

// Connect timeout 10 s, whole-request timeout `timeout_secs`, the configuration's trust settings.
// Precondition "could not build the HTTP client: {}".
Result<net::HttpClient> build_control_http_client(std::uint32_t timeout_secs, const RegionConfig& config);

// One request to the provider. Credentials "could not resolve credentials for {}: {}. ...".
boost::asio::awaitable<Result<aws::Credentials>> resolve_credentials(aws::SharedProvider provider,
                                                                     std::string operation);

// Signs the assembled request in place with the wall clock's time.
Status sigv4_sign_request(net::HttpRequest& request, const aws::Credentials& credentials, std::string_view region,
                          std::string_view signing_name, aws::SigningSettings settings);

// The largest response body a signed call reads.
inline constexpr std::size_t kResponseBodyCap = 16 * 1024 * 1024;

}  // namespace zz::control
