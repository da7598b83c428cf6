// Where a service is reached, and the checks on the names that become part of its host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/environment.hpp"
#include "platform/aws/profile_file.hpp"
#include "platform/net/tls.hpp"

namespace zz::aws {

inline constexpr std::string_view kPublicDomain = "amazonaws.com";

// The endpoint configured for a service, in the SDKs' order: AWS_ENDPOINT_URL_<SERVICE_ID>
// (for example AWS_ENDPOINT_URL_S3), the endpoint_url of the service in the services section the
// profile names, AWS_ENDPOINT_URL, then the profile's endpoint_url; none when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS (else the profile's ignore_configured_endpoint_urls) is
// true. A trailing "/" is removed. Only these settings may name an http:// endpoint.
std::optional<std::string> configured_endpoint(const Environment& env, const Profile* profile, std::string_view service_id);

// "https://<prefix>.<region>.amazonaws.com".
std::string public_endpoint(std::string_view prefix, std::string_view region);

// configured_endpoint, else public_endpoint.
std::string resolve_endpoint(const Environment& env, const Profile* profile, std::string_view service_id,
                             std::string_view prefix, std::string_view region);

// The trust settings: the system store plus AWS_CA_BUNDLE, else the profile's ca_bundle.
net::TlsConfig tls_config(const Environment& env, const Profile* profile);

// A region name becomes a host label: letters, digits and "-", 1 to 63 characters, neither
// starting nor ending with "-".
bool is_valid_region_name(std::string_view region);

// Why a bucket name breaks the S3 naming rules, or nothing when it follows them.
std::optional<std::string> s3_bucket_name_problem(std::string_view bucket);

}  // namespace zz::aws
