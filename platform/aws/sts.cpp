/*
 * Builds the form-encoded POST bodies for the STS actions AssumeRole and
 * AssumeRoleWithWebIdentity, sends them and turns the XML answer into Credentials. sts_assume_role
 * signs its request with the source credentials before handing it on, while the web identity
 * request goes out unsigned. Both end in `call`, which fetches with retries, passing a 1 MiB
 * answer limit and worth_retrying as the retry test, then reads fields by element name from
 * xml_first_texts. A non-200 answer, a missing key or secret, or an unreadable Expiration each
 * becomes a Provider error naming the action.
 */
#include "platform/aws/sts.hpp"

#include "platform/aws/endpoint.hpp"
#include "platform/aws/retry.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/aws/wire.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {
namespace asio = boost::asio;
namespace {

// 1 << 20 is 1048576 bytes, the answer limit handed to fetch_with_retries.
constexpr std::size_t kStsAnswerCap = 1 << 20;

CredentialsError provider_error(std::string text) { return credentials_error(CredentialsErrorKind::Provider, std::move(text)); }

net::HttpRequest form_request(const std::string& url, std::string body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.add("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  r.body = std::move(body);
  return r;
}

std::map<std::string, std::string> texts_of(const std::string& body) {
  // A body that is not well-formed XML gives an empty map, so every lookup finds nothing: a failed
  // call then reports "no error code" and a 200 reports missing credentials.
  return detail::xml_first_texts(body).value_or(std::map<std::string, std::string>());
}

// Throttling and faults, by status or by the error document's code (which also names the
// identity provider's passing failures in AssumeRoleWithWebIdentity).
bool worth_retrying(const net::FullResponse& answer) {
  // A 200 is never retried, whatever its body holds.
  if (answer.status == 200) return false;
  if (is_retryable_answer(answer)) return true;
  // Reached only for non-200 answers that the status test did not already accept, so the error
  // document's Code decides.
  auto texts = texts_of(answer.body);
  auto code = texts.find("Code");
  return code != texts.end() && is_retryable_error_code(code->second);
}

asio::awaitable<CredentialsResult<Credentials>> call(const ProviderContext& ctx, std::string_view action, net::HttpRequest r) {
  // The URL is copied before `r` is moved into the fetch, so the failure message can still name
  // it.
  std::string url = r.url;
  auto answer = co_await fetch_with_retries(ctx.http, ctx.retry, kStandardRetry, std::move(r), kStsAnswerCap, worth_retrying);
  if (!answer) co_return unexpected(provider_error(codec::cat("STS ", action, " at ", url, " did not complete: ", answer.error().text)));
  auto texts = texts_of(answer->body);
  // A missing element reads as an empty string, so absent and empty fields are treated alike
  // below.
  auto text = [&](const char* name) -> std::string {
    auto it = texts.find(name);
    return it == texts.end() ? std::string() : it->second;
  };
  if (answer->status != 200) {
    // For example, Code "Throttling" with Message "slow down" gives "Throttling: slow down"; with
    // both absent the message says "no error code".
    std::string said = text("Code").empty() && text("Message").empty() ? std::string("no error code")
                                                                       : codec::cat(text("Code"), ": ", text("Message"));
    co_return unexpected(provider_error(codec::cat("STS ", action, " failed with HTTP ", answer->status, ": ", said)));
  }
  // The session token and expiry start empty and are filled only when the answer carries them.
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), std::nullopt, std::nullopt};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    co_return unexpected(provider_error(codec::cat("STS ", action, " answered 200 without credentials")));
  }
  if (auto token = text("SessionToken"); !token.empty()) c.session_token = token;
  // An absent Expiration leaves expiry empty, but one present and unparsable fails the whole call
  // rather than being dropped.
  if (auto expiration = text("Expiration"); !expiration.empty()) {
    c.expiry = detail::parse_timestamp(expiration);
    if (!c.expiry) co_return unexpected(provider_error(codec::cat("STS ", action, " answered an unreadable Expiration ", codec::quote(expiration))));
  }
  co_return c;
}

}  // namespace

std::string sts_endpoint(const ProviderContext& ctx, const Profile* profile) {
  // Appending "/" makes the request URL end in a slash.
  return resolve_endpoint(ctx.env, profile, "STS", "sts", ctx.region) + "/";
}

asio::awaitable<CredentialsResult<Credentials>> sts_assume_role(const ProviderContext& ctx, const Profile* profile,
                                                                Credentials source, AssumeRoleRequest request) {
  // Every value is form-encoded, so an '&' or '=' in the role ARN or session name cannot split or
  // add fields.
  std::string body = codec::cat("Action=AssumeRole&Version=2011-06-15&RoleArn=", detail::form_encode(request.role_arn),
                                "&RoleSessionName=", detail::form_encode(request.session_name));
  // The optional parameters are appended only when set.
  if (request.external_id) body += codec::cat("&ExternalId=", detail::form_encode(*request.external_id));
  if (request.duration_seconds) body += codec::cat("&DurationSeconds=", detail::form_encode(*request.duration_seconds));
  net::HttpRequest r = form_request(sts_endpoint(ctx, profile), std::move(body));

  // The signature covers the request as it stands here, so nothing in method, URL, headers or body
  // may change afterwards except adding the signing headers.
  SignableRequest signable{r.method, r.url, r.headers, r.body};
  SigningParams params{ctx.region, "sts", ctx.now(), SigningSettings::standard()};
  auto signed_out = sign_request(signable, source, params);
  if (!signed_out) {
    // Reported as kind Invalid rather than Provider, apart from failures STS itself returns.
    co_return unexpected(credentials_error(CredentialsErrorKind::Invalid,
                                           codec::cat("could not sign STS AssumeRole: ", signed_out.error().text)));
  }
  // The signing output headers are added to the request's own headers.
  for (const auto& h : signed_out->headers) r.headers.add(h.name, h.value);
  co_return co_await call(ctx, "AssumeRole", std::move(r));
}

asio::awaitable<CredentialsResult<Credentials>> sts_assume_role_with_web_identity(const ProviderContext& ctx,
                                                                                  const Profile* profile, std::string role_arn,
                                                                                  std::string session_name, std::string token) {
  std::string body = codec::cat("Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=", detail::form_encode(role_arn),
                                "&RoleSessionName=", detail::form_encode(session_name),
                                "&WebIdentityToken=", detail::form_encode(token));
  // No signing step: only the token in the body goes with the request.
  co_return co_await call(ctx, "AssumeRoleWithWebIdentity", form_request(sts_endpoint(ctx, profile), std::move(body)));
}

}  // namespace zz::aws
