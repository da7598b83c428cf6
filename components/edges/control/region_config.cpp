/*
 * Turns a region and the AWS environment into what each signed call needs: a checked host label,
 * the selected profile, the default credentials chain, an HTTP client with the configured trust,
 * credentials for one operation and a SigV4 signature. A caller checks the region, loads a
 * RegionConfig, builds a client from its tls(), then for each request resolves credentials and
 * signs the finished request before sending. Failures of the AWS layer keep their cause as the
 * source of the returned Error.
 */
#include "components/edges/control/region_config.hpp"

#include <utility>

#include "platform/aws/default_chain.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::control {
namespace {

constexpr std::string_view kNoProvider =
    "no credentials provider resolved. The default chain looks at environment variables, the shared config files, "
    "SSO, a credential process, then the EC2 instance metadata service; none of them answered. `aws sts "
    "get-caller-identity` is the cheapest way to see the same failure.";

// A header value with a control character other than tab, or any byte above 0x7E, is left out of
// the signature rather than refused. The header stays in the request and is still sent, just
// unsigned.
bool is_signable_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace

Status check_region_host_label(const Region& region) {
  const std::string_view name = region_name(region);
  if (aws::is_valid_region_name(name)) return {};
  return fail(invalid_arg_error(codec::cat(
      "the region name ", codec::quote(name),
      " cannot be part of a host name: a region name is letters, digits and \"-\", 1 to 63 characters, "
      "neither starting nor ending with \"-\"")));
}

std::string RegionConfig::endpoint(std::string_view service_id, std::string_view prefix,
                                   std::string_view region) const {
  return aws::resolve_endpoint(env, profile ? &*profile : nullptr, service_id, prefix, region);
}

bool RegionConfig::endpoint_is_configured(std::string_view service_id) const {
  return aws::configured_endpoint(env, profile ? &*profile : nullptr, service_id).has_value();
}

net::TlsConfig RegionConfig::tls() const { return aws::tls_config(env, profile ? &*profile : nullptr); }

Result<RegionConfig> load_region_config(const Region& region, aws::Environment env) {
  // credentials starts null and is set only once the chain resolves. profile stays empty when no
  // shared file parses or none has the selected profile.
  RegionConfig config{nullptr, env, std::nullopt};
  // A shared file that does not parse is reported by the first resolution, which reads it again.
  if (auto profiles = aws::load_profiles(env)) {
    if (const aws::Profile* p = profiles->profile(aws::selected_profile_name(env))) config.profile = *p;
  }
  // config already holds its own copy of env, so env can be moved into the chain here.
  auto chain = aws::default_credentials_chain(rt::shared_runtime().executor(), std::string(region_name(region)),
                                              std::move(env));
  if (!chain) {
    // The chain fails to set up only when its HTTP client cannot load the configured trust.
    aws::CredentialsError cause = std::move(chain).error();
    return fail(Error(ErrorKind::Precondition, codec::cat("could not build the HTTP client: ", describe(cause)))
                    .with_source(std::move(cause)));
  }
  // A chain that builds but holds no provider is a Credentials error, distinct from the
  // Precondition returned when the client cannot be built.
  if (!*chain) return fail(ErrorKind::Credentials, std::string(kNoProvider));
  config.credentials = std::move(*chain);
  return config;
}

Result<net::HttpClient> build_control_http_client(std::uint32_t timeout_secs, const RegionConfig& config) {
  net::HttpClientOptions options;
  // The connect timeout is fixed at 10 s whatever timeout_secs is; only the whole-request limit
  // follows the caller.
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(timeout_secs);
  options.tls = config.tls();
  auto client = net::HttpClient::create(rt::shared_runtime().executor(), std::move(options));
  if (!client) {
    net::NetError cause = std::move(client).error();
    return fail(Error(ErrorKind::Precondition, codec::cat("could not build the HTTP client: ", describe(cause)))
                    .with_source(std::move(cause)));
  }
  return std::move(*client);
}

boost::asio::awaitable<Result<aws::Credentials>> resolve_credentials(aws::SharedProvider provider,
                                                                     std::string operation) {
  auto got = co_await provider->provide();
  if (!got) {
    aws::CredentialsError cause = std::move(got).error();
    co_return fail(Error(ErrorKind::Credentials,
                         codec::cat("could not resolve credentials for ", operation, ": ", describe(cause),
                                    ". Waiting will not fix this — the identity is wrong or absent."))
                       .with_source(std::move(cause)));
  }
  co_return std::move(*got);
}

Status sigv4_sign_request(net::HttpRequest& request, const aws::Credentials& credentials, std::string_view region,
                          std::string_view signing_name, aws::SigningSettings settings) {
  // The signature carries the wall-clock time of this call, so signing belongs just before
  // sending, and a skewed system clock affects every signed request.
  aws::SigningParams params{std::string(region), std::string(signing_name), std::chrono::system_clock::now(),
                            settings};
  // The signable copy starts with no headers and gains only those that pass is_signable_value; the
  // body bytes are included so that they are covered by the signature.
  aws::SignableRequest signable{request.method, request.url, {}, request.body_bytes()};
  for (const auto& field : request.headers) {
    if (is_signable_value(field.value)) signable.headers.add(field.name, field.value);
  }
  auto signed_output = aws::sign_request(signable, credentials, params);
  if (!signed_output) {
    aws::SigningError cause = std::move(signed_output).error();
    return fail(Error(ErrorKind::Credentials, codec::cat("SigV4 signing failed: ", describe(cause)))
                    .with_source(std::move(cause)));
  }
  // Written with set rather than add, so a header the signer returns replaces any existing one of
  // that name instead of appearing twice.
  for (const auto& field : signed_output->headers) request.headers.set(field.name, field.value);
  return {};
}

}  // namespace zz::control
