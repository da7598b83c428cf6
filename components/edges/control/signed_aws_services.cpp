#include "components/edges/control/signed_aws_services.hpp"

#include <functional>
#include <utility>

#include "components/core/retry/retry.hpp"
#include "components/edges/control/s3_refusal.hpp"
#include "components/edges/control/signed_send.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/codec/percent.hpp"
#include "platform/codec/text.hpp"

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
                                                                          const net::HttpClient* client) {
  auto credentials = co_await resolve_credentials(provider, operation);
  if (!credentials) co_return fail(std::move(credentials).error());
  ZZ_CO_CHECK(sigv4_sign_request(request, *credentials, region, signing_name, settings));
  auto answer = co_await send_and_read(*client, std::move(request), operation);
  if (!answer) co_return fail(std::move(answer).error());
  co_return StatusAndBody{answer->status, std::move(answer->body)};
}

boost::asio::awaitable<Result<void>> put_object_attempt(const RegionConfig* config,
                                                        const net::HttpClient* client, std::string region,
                                                        const std::string* url, const std::string* label,
                                                        const std::string* body) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = *url;
  request.headers.add("content-type", std::string(kS3ContentType));
  request.body = *body;
  ZZ_CO_CHECK(check_assembled(request, "PutObject"));
  auto answer = co_await send_signed_service_request(std::move(request), config->credentials, std::move(region), "s3",
                                                     aws::SigningSettings::s3(), "PutObject", client);
  if (!answer) co_return fail(std::move(answer).error());
  if (answer->status == 200) co_return Result<void>{};
  co_return fail(map_s3_error(*label, static_cast<std::uint16_t>(answer->status), answer->body));
}

bool is_twelve_digits(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

boost::asio::awaitable<Result<std::string>> caller_identity_attempt(const RegionConfig* config,
                                                                    const net::HttpClient* client, std::string region,
                                                                    std::string url) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("content-type", std::string(kStsContentType));
  request.body = std::string(kStsBody);
  ZZ_CO_CHECK(check_assembled(request, "GetCallerIdentity"));
  auto answer = co_await send_signed_service_request(std::move(request), config->credentials, std::move(region), "sts",
                                                     aws::SigningSettings::standard(), "GetCallerIdentity", client);
  if (!answer) co_return fail(std::move(answer).error());
  if (answer->status != 200) {
    co_return fail(map_s3_error("GetCallerIdentity", static_cast<std::uint16_t>(answer->status), answer->body));
  }
  const std::string text = lossy_utf8(answer->body);
  std::optional<std::string> account = xml_tag_text(text, "Account");
  if (account && is_twelve_digits(*account)) co_return std::move(*account);
  co_return fail(ErrorKind::Platform, codec::cat("GetCallerIdentity answered 200 with no twelve-digit Account: ",
                                                 first_chars(text, kBodyExcerptChars)));
}

}  // namespace

std::string encode_object_key(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    out += codec::percent_encode(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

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
  if (config_.endpoint_is_configured("S3")) {
    return codec::cat(config_.endpoint("S3", "s3", region), "/", bucket, "/", encoded);
  }
  const std::string host = codec::cat("s3.", region, ".", aws::kPublicDomain);
  if (bucket.find('.') != std::string_view::npos) return codec::cat("https://", host, "/", bucket, "/", encoded);
  return codec::cat("https://", bucket, ".", host, "/", encoded);
}

std::string SignedAwsServices::sts_url() const {
  return codec::cat(config_.endpoint("STS", "sts", region_name(region_)), "/");
}

boost::asio::awaitable<Status> SignedAwsServices::put_object(std::string bucket, std::string key, std::string body) {
  auto url = put_object_url(bucket, key);
  if (!url) co_return fail(std::move(url).error());
  const std::string label = codec::cat("PutObject s3://", bucket, "/", key);
  const std::string region(region_name(region_));
  std::function<boost::asio::awaitable<Result<void>>()> attempt = [this, &region, &url, &label, &body] {
    return put_object_attempt(&config_, &http_client_, region, &*url, &label, &body);
  };
  co_return co_await run_with_retries<void>(std::move(attempt));
}

boost::asio::awaitable<Result<std::string>> SignedAwsServices::caller_identity() {
  const std::string region(region_name(region_));
  const std::string url = sts_url();
  std::function<boost::asio::awaitable<Result<std::string>>()> attempt = [this, &region, &url] {
    return caller_identity_attempt(&config_, &http_client_, region, url);
  };
  co_return co_await run_with_retries<std::string>(std::move(attempt));
}

boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>> make_signed_aws_services(Region region,
                                                                                     aws::Environment env) {
  ZZ_CO_CHECK(check_region_host_label(region));
  auto config = load_region_config(region, std::move(env));
  if (!config) co_return fail(std::move(config).error());
  auto http = build_control_http_client(kAwsServicesTimeoutSecs, *config);
  if (!http) co_return fail(std::move(http).error());
  co_return std::shared_ptr<AwsServices>(
      std::make_shared<SignedAwsServices>(std::move(region), std::move(*config), std::move(*http)));
}

}  // namespace zz::control
