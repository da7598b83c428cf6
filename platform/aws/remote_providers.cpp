// The providers that ask an endpoint: web identity through STS, the container credential
// endpoint, and the instance metadata service.

#include <charconv>

#include "platform/aws/providers.hpp"
#include "platform/aws/retry.hpp"
#include "platform/aws/sts.hpp"
#include "platform/aws/wire.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/url.hpp"

namespace zz::aws {
namespace asio = boost::asio;
namespace {

// Answer bodies are capped at 1 << 20 = 1048576 bytes.
constexpr std::size_t kAnswerCap = 1 << 20;

// NotLoaded means the source is not configured here, so the chain may try the next one.
CredentialsError not_loaded(std::string text) { return credentials_error(CredentialsErrorKind::NotLoaded, std::move(text)); }
CredentialsError invalid(std::string text) { return credentials_error(CredentialsErrorKind::Invalid, std::move(text)); }
// Provider marks failures of a configured endpoint.
CredentialsError provider(std::string text) { return credentials_error(CredentialsErrorKind::Provider, std::move(text)); }

std::string trim(std::string_view s) { return std::string(codec::trim_blanks(s)); }

// The instance metadata service sits on the instance's own link: a retry need not wait long.
constexpr RetryPolicy kInstanceMetadataRetry{3, std::chrono::milliseconds(100), std::chrono::seconds(1)};
// Metadata endpoints answer quickly or not at all.
net::HttpRequest metadata_request(std::string method, std::string url) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Connecting gets 1 second and the whole request gets 5 seconds.
  r.connect_timeout = std::chrono::seconds(1);
  r.timeout = std::chrono::seconds(5);
  return r;
}

class WebIdentityProvider final : public CredentialsProvider {
 public:
  explicit WebIdentityProvider(ProviderContext ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<CredentialsResult<Credentials>> provide() override {
    auto token_file = ctx_.env.get("AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role = ctx_.env.get("AWS_ROLE_ARN");
    // Both variables are required; with only one of them the source counts as not configured.
    if (!token_file || !role) co_return unexpected(not_loaded("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set"));
    // The path is used as given, with no "~" expansion.
    auto token = detail::read_whole_file(*token_file);
    if (!token) co_return unexpected(invalid(codec::cat("could not read the web identity token file ", codec::quote(*token_file))));
    // The default session name is the fixed prefix plus the current Unix time in seconds.
    std::string session = ctx_.env.get("AWS_ROLE_SESSION_NAME")
                              .value_or(codec::cat("zezoruzi-", static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(ctx_.now()))));
    // STS is reached where the selected profile's endpoint settings say, as for every other call.
    auto profiles = load_profiles(ctx_.env);
    // A failed load of the shared files is not fatal here: the profile is then null and only other
    // endpoint settings apply.
    const Profile* profile = profiles ? profiles->profile(selected_profile_name(ctx_.env)) : nullptr;
    co_return co_await sts_assume_role_with_web_identity(ctx_, profile, *role, session, trim(*token));
  }

 private:
  ProviderContext ctx_;
};

// A full URI is trusted only over TLS or on a loopback or the container agents' link-local hosts,
// so that credentials are never sent to an arbitrary plain-text endpoint.
bool full_uri_allowed(const net::Url& url) {
  if (url.is_https()) return true;
  const std::string& h = url.host;
  // Any host starting with "127." passes by string prefix; the other hosts must match exactly.
  return h == "localhost" || h.rfind("127.", 0) == 0 || h == "::1" || h == "169.254.170.2" || h == "169.254.170.23" ||
         h == "fd00:ec2::23";
}

class ContainerProvider final : public CredentialsProvider {
 public:
  explicit ContainerProvider(ProviderContext ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<CredentialsResult<Credentials>> provide() override {
    std::string url;
    if (auto relative = ctx_.env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      url = codec::cat("http://169.254.170.2", *relative);
    } else if (auto full = ctx_.env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      auto parsed = net::parse_url(*full);
      if (!parsed) co_return unexpected(invalid(codec::cat("AWS_CONTAINER_CREDENTIALS_FULL_URI is not usable: ", parsed.error().text)));
      if (!full_uri_allowed(*parsed)) {
        co_return unexpected(invalid(codec::cat("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback host, not ", *full)));
      }
      url = *full;
    } else {
      co_return unexpected(not_loaded("no container credential endpoint is configured"));
    }
    net::HttpRequest r = metadata_request("GET", url);
    // The token file wins over the variable and is read again on each call.
    if (auto token_file = ctx_.env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      auto token = detail::read_whole_file(*token_file);
      if (!token) co_return unexpected(invalid(codec::cat("could not read the container authorization token file ", codec::quote(*token_file))));
      // Trimmed, so a newline at the end of the file does not reach the header.
      const std::string value = trim(*token);
      if (auto sendable = detail::check_sendable(value, codec::cat("the container authorization token file ", codec::quote(*token_file)));
          !sendable) {
        co_return unexpected(std::move(sendable).error());
      }
      r.headers.add("authorization", value);
    } else if (auto token = ctx_.env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
      if (auto sendable = detail::check_sendable(*token, "AWS_CONTAINER_AUTHORIZATION_TOKEN"); !sendable) {
        co_return unexpected(std::move(sendable).error());
      }
      r.headers.add("authorization", *token);
    }
    auto answer = co_await fetch_with_retries(ctx_.http, ctx_.retry, kStandardRetry, std::move(r), kAnswerCap, is_retryable_answer);
    if (!answer) co_return unexpected(provider(codec::cat("the container credential endpoint ", url, " did not answer: ", answer.error().text)));
    if (answer->status != 200) {
      co_return unexpected(provider(codec::cat("the container credential endpoint ", url, " answered HTTP ", answer->status)));
    }
    auto c = detail::credentials_from_json(answer->body, "the container credential endpoint");
    if (!c) co_return unexpected(std::move(c).error());
    // check_not_expired is given credentials and the clock's time for its check.
    co_return detail::check_not_expired(std::move(*c), ctx_.now(), "the container credential endpoint");
  }

 private:
  ProviderContext ctx_;
};

// A setting of whole positive numbers from its variable, else from the selected profile.
CredentialsResult<std::optional<int>> positive_setting(const Environment& env, const Profile* profile, std::string_view variable,
                                                       std::string_view key) {
  std::optional<std::string> text = env.get(variable);
  // Remembers which name the text came from, so the error names the variable or the profile key.
  std::string_view from = variable;
  if (!text && profile) {
    text = profile->get(key);
    from = key;
  }
  // Unset in both places gives an empty optional, and the caller keeps its default.
  if (!text) return std::optional<int>();
  std::string_view digits = codec::trim_blanks(*text);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // " 3 " trims to 3 and passes. "3s" fails because parsing stops before the "s", and "0" and "-2"
  // fail the check for values below 1.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1) {
    return unexpected(invalid(codec::cat(from, " must be a whole number above 0, not ", codec::quote(*text))));
  }
  return std::optional<int>(value);
}

class ImdsProvider final : public CredentialsProvider {
 public:
  explicit ImdsProvider(ProviderContext ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<CredentialsResult<Credentials>> provide() override {
    if (ctx_.env.is_true("AWS_EC2_METADATA_DISABLED")) co_return unexpected(not_loaded("instance metadata is disabled by AWS_EC2_METADATA_DISABLED"));
    std::string base = ctx_.env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (!base.empty() && base.back() == '/') base.pop_back();

    // Unlike web identity, a failed load of the shared files aborts here.
    auto profiles = load_profiles(ctx_.env);
    if (!profiles) co_return unexpected(std::move(profiles).error());
    const Profile* profile = profiles->profile(selected_profile_name(ctx_.env));
    auto attempts = positive_setting(ctx_.env, profile, "AWS_METADATA_SERVICE_NUM_ATTEMPTS", "metadata_service_num_attempts");
    if (!attempts) co_return unexpected(std::move(attempts).error());
    auto timeout = positive_setting(ctx_.env, profile, "AWS_METADATA_SERVICE_TIMEOUT", "metadata_service_timeout");
    if (!timeout) co_return unexpected(std::move(timeout).error());
    RetryPolicy policy = kInstanceMetadataRetry;
    // The setting replaces only the attempt count; the policy keeps its waits.
    if (*attempts) policy.max_attempts = **attempts;
    // A fault of the service, or a request that did not complete, may pass; anything else is an answer.
    auto fetch = [&](net::HttpRequest r, std::size_t cap) {
      // One timeout value sets both the connect limit and the whole-request limit.
      if (*timeout) r.connect_timeout = r.timeout = std::chrono::seconds(**timeout);
      return fetch_with_retries(ctx_.http, ctx_.retry, policy, std::move(r), cap,
                                [](const net::FullResponse& a) { return a.status >= 500; });
    };

    net::HttpRequest token_request = metadata_request("PUT", base + "/latest/api/token");
    // Asks for a session token lasting 21600 seconds, that is six hours.
    token_request.headers.add("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    // The token answer is small, so its body is capped at 4096 bytes.
    auto token = co_await fetch(std::move(token_request), 4096);
    // Off an instance nothing answers: that is "not configured", not a failure.
    if (!token) co_return unexpected(not_loaded(codec::cat("no instance metadata service answered at ", base, ": ", token.error().text)));
    if (token->status != 200) co_return unexpected(provider(codec::cat("the instance metadata service refused a session token with HTTP ", token->status)));
    // Trimmed because the token is sent back as a header value.
    std::string session = trim(token->body);

    auto get = [&](std::string path) {
      net::HttpRequest r = metadata_request("GET", base + path);
      r.headers.add("x-aws-ec2-metadata-token", session);
      return fetch(std::move(r), kAnswerCap);
    };
    auto role = co_await get("/latest/meta-data/iam/security-credentials/");
    if (!role) co_return unexpected(provider(codec::cat("the instance metadata service did not answer: ", role.error().text)));
    // A 404 on the role listing means no role is attached, which counts as not configured.
    if (role->status == 404) co_return unexpected(not_loaded("the instance has no IAM role"));
    if (role->status != 200) co_return unexpected(provider(codec::cat("the instance metadata service answered HTTP ", role->status, " for the role name")));
    // Only the first line of the listing is used, for example "role-a\nrole-b" gives "role-a".
    std::string name = trim(role->body.substr(0, role->body.find('\n')));
    if (name.empty()) co_return unexpected(not_loaded("the instance has no IAM role"));

    // The role name is appended to the listing path to fetch that role's credentials.
    auto creds = co_await get("/latest/meta-data/iam/security-credentials/" + name);
    if (!creds) co_return unexpected(provider(codec::cat("the instance metadata service did not answer: ", creds.error().text)));
    if (creds->status != 200) co_return unexpected(provider(codec::cat("the instance metadata service answered HTTP ", creds->status, " for the role's credentials")));
    auto c = detail::credentials_from_json(creds->body, "the instance metadata service");
    if (!c) co_return unexpected(std::move(c).error());
    co_return detail::check_not_expired(std::move(*c), ctx_.now(), "the instance metadata service");
  }

 private:
  ProviderContext ctx_;
};

}  // namespace

SharedProvider web_identity_provider(ProviderContext ctx) { return std::make_shared<WebIdentityProvider>(std::move(ctx)); }
SharedProvider container_provider(ProviderContext ctx) { return std::make_shared<ContainerProvider>(std::move(ctx)); }
SharedProvider imds_provider(ProviderContext ctx) { return std::make_shared<ImdsProvider>(std::move(ctx)); }

}  // namespace zz::aws
