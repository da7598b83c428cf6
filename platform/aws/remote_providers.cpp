// The providers that ask an endpoint: web identity through STS, the container credential
// endpoint, and the instance metadata service.

#include "platform/aws/providers.hpp"
#include "platform/aws/sts.hpp"
#include "platform/aws/wire.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/url.hpp"

namespace zz::aws {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kAnswerCap = 1 << 20;

CredentialsError not_loaded(std::string text) { return credentials_error(CredentialsErrorKind::NotLoaded, std::move(text)); }
CredentialsError invalid(std::string text) { return credentials_error(CredentialsErrorKind::Invalid, std::move(text)); }
CredentialsError provider(std::string text) { return credentials_error(CredentialsErrorKind::Provider, std::move(text)); }

// Metadata endpoints answer quickly or not at all.
net::HttpRequest metadata_request(std::string method, std::string url) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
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
    if (!token_file || !role) co_return unexpected(not_loaded("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set"));
    auto token = detail::read_whole_file(*token_file);
    if (!token) co_return unexpected(invalid(codec::cat("could not read the web identity token file ", codec::quote(*token_file))));
    std::string session = ctx_.env.get("AWS_ROLE_SESSION_NAME")
                              .value_or(codec::cat("zezoruzi-", static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(ctx_.now()))));
    co_return co_await sts_assume_role_with_web_identity(ctx_, nullptr, *role, session,
                                                         std::string(codec::trim_blanks(*token)));
  }

 private:
  ProviderContext ctx_;
};

// A full URI is trusted only over TLS or on a loopback or the container agents' link-local hosts,
// so that credentials are never sent to an arbitrary plain-text endpoint.
bool full_uri_allowed(const net::Url& url) {
  if (url.is_https()) return true;
  const std::string& h = url.host;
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
    if (auto token_file = ctx_.env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      auto token = detail::read_whole_file(*token_file);
      if (!token) co_return unexpected(invalid(codec::cat("could not read the container authorization token file ", codec::quote(*token_file))));
      r.headers.add("authorization", std::string(codec::trim_blanks(*token)));
    } else if (auto token = ctx_.env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
      r.headers.add("authorization", *token);
    }
    auto answer = co_await ctx_.http.fetch(std::move(r), kAnswerCap);
    if (!answer) co_return unexpected(provider(codec::cat("the container credential endpoint ", url, " did not answer: ", answer.error().text)));
    if (answer->status != 200) {
      co_return unexpected(provider(codec::cat("the container credential endpoint ", url, " answered HTTP ", answer->status)));
    }
    auto c = detail::credentials_from_json(answer->body, "the container credential endpoint");
    if (!c) co_return unexpected(std::move(c).error());
    co_return detail::check_not_expired(std::move(*c), ctx_.now(), "the container credential endpoint");
  }

 private:
  ProviderContext ctx_;
};

class ImdsProvider final : public CredentialsProvider {
 public:
  explicit ImdsProvider(ProviderContext ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<CredentialsResult<Credentials>> provide() override {
    if (ctx_.env.is_true("AWS_EC2_METADATA_DISABLED")) co_return unexpected(not_loaded("instance metadata is disabled by AWS_EC2_METADATA_DISABLED"));
    std::string base = ctx_.env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (!base.empty() && base.back() == '/') base.pop_back();

    net::HttpRequest token_request = metadata_request("PUT", base + "/latest/api/token");
    token_request.headers.add("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto token = co_await ctx_.http.fetch(std::move(token_request), 4096);
    // Off an instance nothing answers: that is "not configured", not a failure.
    if (!token) co_return unexpected(not_loaded(codec::cat("no instance metadata service answered at ", base, ": ", token.error().text)));
    if (token->status != 200) co_return unexpected(provider(codec::cat("the instance metadata service refused a session token with HTTP ", token->status)));
    std::string session(codec::trim_blanks(token->body));

    auto get = [&](std::string path) {
      net::HttpRequest r = metadata_request("GET", base + path);
      r.headers.add("x-aws-ec2-metadata-token", session);
      return ctx_.http.fetch(std::move(r), kAnswerCap);
    };
    auto role = co_await get("/latest/meta-data/iam/security-credentials/");
    if (!role) co_return unexpected(provider(codec::cat("the instance metadata service did not answer: ", role.error().text)));
    if (role->status == 404) co_return unexpected(not_loaded("the instance has no IAM role"));
    if (role->status != 200) co_return unexpected(provider(codec::cat("the instance metadata service answered HTTP ", role->status, " for the role name")));
    std::string name(codec::trim_blanks(std::string_view(role->body).substr(0, role->body.find('\n'))));
    if (name.empty()) co_return unexpected(not_loaded("the instance has no IAM role"));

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
