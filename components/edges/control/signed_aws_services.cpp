/*
 * Implements the S3 upload and the STS caller-identity call over signed HTTP. Each public call
 * builds its URL once, then hands run_with_retries a function that makes one whole attempt:
 * resolve credentials, sign, send, read the body, and map a non-200 reply through map_s3_error.
 * The attempt lambdas hold their own provider, client, region and URL, so every retry resolves
 * credentials and signs afresh. make_signed_aws_services checks the region, loads its
 * configuration and client, and wraps them in a SignedAwsServices.
 */
#include "components/edges/control/signed_aws_services.hpp"

#include <functional>
#include <utility>

#include "components/core/retry/retry.hpp"
#include "components/edges/control/s3_refusal.hpp"
#include "components/edges/control/signed_send.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/codec/percent.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::control {
namespace {

constexpr std::string_view kS3ContentType = "application/zip";
constexpr std::string_view kStsContentType = "application/x-www-form-urlencoded; charset=utf-8";
constexpr std::string_view kStsBody = "Action=GetCallerIdentity&Version=2011-06-15";
constexpr std::size_t kBodyExcerptChars = 512;

struct StatusAndBody {
  unsigned status = 0;
  std::string body;
};

// One signed attempt: credentials, signature, send, whole body. No header of the answer is read.
boost::asio::awaitable<Result<StatusAndBody>> send_signed_service_request(net::HttpRequest request,
                                                                          aws::SharedProvider provider,
                                                                          std::string region, std::string signing_name,
                                                                          aws::SigningSettings settings,
                                                                          std::string operation,
                                                                          net::HttpClient client) {
  // Credentials are resolved inside each attempt, so a retry signs with whatever the provider
  // returns at that moment.
  ZZ_CO_ASSIGN(auto credentials, co_await resolve_credentials(provider, operation));
  ZZ_CO_CHECK(sigv4_sign_request(request, credentials, region, signing_name, settings));
  ZZ_CO_ASSIGN(auto answer, co_await send_and_read(std::move(client), std::move(request), operation));
  co_return StatusAndBody{.status = answer.status, .body = std::move(answer.body)};
}

// The body is shared by every attempt and sent from where it lies. The deadline grows with it: a
// fixed one would fail any large upload on an ordinary link.
boost::asio::awaitable<Result<void>> put_object_attempt(aws::SharedProvider credentials, net::HttpClient client,
                                                        std::string region, std::string url, std::string label,
                                                        std::shared_ptr<const std::string> body) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers.add("content-type", std::string(kS3ContentType));
  // For example, a 50 MiB body gets kAwsServicesTimeoutSecs plus 50 seconds, and a body under 1
  // MiB gets the base alone.
  request.timeout = put_object_deadline(body->size());
  request.shared_body = std::move(body);
  // If check_assembled refuses the request, it fails here, before any credentials are requested or
  // anything is signed or sent.
  ZZ_CO_CHECK(check_assembled(request, "PutObject"));
  ZZ_CO_ASSIGN(auto answer, co_await send_signed_service_request(std::move(request), std::move(credentials),
                                                                 std::move(region), "s3", aws::SigningSettings::s3(),
                                                                 "PutObject", std::move(client)));
  // Only 200 counts as success; any other status, other 2xx codes included, goes through
  // map_s3_error.
  if (answer.status == 200) co_return Result<void>{};
  co_return fail(map_s3_error(label, static_cast<std::uint16_t>(answer.status), answer.body));
}

bool is_twelve_digits(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}


boost::asio::awaitable<Result<std::string>> caller_identity_attempt(aws::SharedProvider credentials,
                                                                    net::HttpClient client, std::string region,
                                                                    std::string url) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("content-type", std::string(kStsContentType));
  request.body = std::string(kStsBody);
  ZZ_CO_CHECK(check_assembled(request, "GetCallerIdentity"));
  ZZ_CO_ASSIGN(auto answer, co_await send_signed_service_request(std::move(request), std::move(credentials),
                                                                 std::move(region), "sts", aws::SigningSettings::standard(),
                                                                 "GetCallerIdentity", std::move(client)));
  if (answer.status != 200) {
    co_return fail(map_s3_error("GetCallerIdentity", static_cast<std::uint16_t>(answer.status), answer.body));
  }
  // The account is read by the same plain text search as error codes, so it must appear as a bare
  // <Account> element.
  const std::string text = lossy_utf8(answer.body);
  std::optional<std::string> account = xml_tag_text(text, "Account");
  // Anything other than exactly twelve ASCII digits after trimming is treated as an unreadable
  // reply instead of being returned.
  if (account && is_twelve_digits(*account)) co_return std::move(*account);
  co_return fail(ErrorKind::Platform, codec::cat("GetCallerIdentity answered 200 with no twelve-digit Account: ",
                                                 std::string(json::utf8_prefix(text, kBodyExcerptChars))));
}

}  // namespace

std::chrono::milliseconds put_object_deadline(std::uint64_t body_bytes) {
  // One extra second per whole MiB, rounded down: 3,145,727 bytes adds 2 seconds.
  return std::chrono::seconds(kAwsServicesTimeoutSecs + body_bytes / (1024 * 1024));
}

// Slashes are kept so that the "/" separators in a key stay path separators in the URL.
std::string encode_object_key(std::string_view key) { return codec::percent_encode(key, /*keep_slash=*/true); }

Status check_bucket_name(std::string_view bucket) {
  if (auto problem = aws::s3_bucket_name_problem(bucket)) {
    return fail(invalid_arg_error(
        codec::cat("the bucket name ", codec::quote(bucket), " breaks the S3 bucket naming rules: ", *problem)));
  }
  return {};
}

Result<std::string> SignedAwsServices::put_object_url(std::string_view bucket, std::string_view key) const {
  ZZ_CHECK(check_bucket_name(bucket));
  const std::string_view region = region_name(region_);
  const std::string encoded = encode_object_key(key);
  // A configured S3 endpoint always gets the path-style form, with the bucket as the first path
  // segment after the endpoint.
  if (config_.endpoint_is_configured("S3")) {
    return codec::cat(config_.endpoint("S3", "s3", region), "/", bucket, "/", encoded);
  }
  const std::string host = codec::cat("s3.", region, ".", aws::kPublicDomain);
  if (bucket.find('.') != std::string_view::npos) return codec::cat("https://", host, "/", bucket, "/", encoded);
  return codec::cat("https://", bucket, ".", host, "/", encoded);
}

std::string SignedAwsServices::sts_url() const {
  // The "/" is added because endpoint returns the base URL without a trailing one.
  return codec::cat(config_.endpoint("STS", "sts", region_name(region_)), "/");
}

boost::asio::awaitable<Status> SignedAwsServices::put_object(std::string bucket, std::string key, std::string body) {
  // A bad bucket name fails while the URL is built, before any attempt, so it is never retried.
  ZZ_CO_ASSIGN(auto url, put_object_url(bucket, key));
  std::function<boost::asio::awaitable<Result<void>>()> attempt =
      [credentials = config_.credentials, client = http_client_, region = std::string(region_name(region_)),
       url = std::move(url), label = codec::cat("PutObject s3://", bucket, "/", key),
       body = std::make_shared<const std::string>(std::move(body))] {
        return put_object_attempt(credentials, client, region, url, label, body);
      };
  co_return co_await run_with_retries<void>(std::move(attempt));
}

boost::asio::awaitable<Result<std::string>> SignedAwsServices::caller_identity() {
  std::function<boost::asio::awaitable<Result<std::string>>()> attempt =
      [credentials = config_.credentials, client = http_client_, region = std::string(region_name(region_)),
       url = sts_url()] { return caller_identity_attempt(credentials, client, region, url); };
  co_return co_await run_with_retries<std::string>(std::move(attempt));
}

boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>> make_signed_aws_services(Region region,
                                                                                     aws::Environment env) {
  // The region name is checked before it is used to load configuration or form any host name.
  ZZ_CO_CHECK(check_region_host_label(region));
  ZZ_CO_ASSIGN(auto config, load_region_config(region, std::move(env)));
  // The client's whole-request timeout is kAwsServicesTimeoutSecs; put_object also sets its own
  // per-request deadline from the body size.
  ZZ_CO_ASSIGN(auto http, build_control_http_client(kAwsServicesTimeoutSecs, config));
  co_return std::shared_ptr<AwsServices>(
      std::make_shared<SignedAwsServices>(std::move(region), std::move(config), std::move(http)));
}

}  // namespace zz::control
