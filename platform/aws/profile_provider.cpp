// Credentials named by the selected profile of the shared files, following source_profile chains.
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/aws/endpoint.hpp"
#include "platform/aws/providers.hpp"
#include "platform/aws/retry.hpp"
#include "platform/aws/sts.hpp"
#include "platform/aws/wire.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {
namespace asio = boost::asio;
namespace {

// Shorthand for errors of kind Invalid, which stop the chain instead of letting it try later
// sources.
CredentialsError invalid(std::string text) { return credentials_error(CredentialsErrorKind::Invalid, std::move(text)); }

// Hex of the SHA-1 digest; it names the SSO token cache file, so a 20-byte digest gives a
// 40-character name.
std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return codec::hex_encode(std::span<const unsigned char>(digest, len));
}

std::string default_session_name(SystemTime now) {
  // For example 1700000000 seconds after the epoch gives the fixed prefix followed by
  // "1700000000".
  return codec::cat("zezoruzi-", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
}

class ProfileProvider final : public CredentialsProvider {
 public:
  explicit ProfileProvider(ProviderContext ctx) : ctx_(std::move(ctx)) {}

  // Both files are read again on every call, so edits to them take effect at the next call.
  asio::awaitable<CredentialsResult<Credentials>> provide() override {
    auto loaded = load_profiles(ctx_.env);
    if (!loaded) co_return unexpected(std::move(loaded).error());
    const ProfileSet& set = *loaded;
    std::string name = selected_profile_name(ctx_.env);
    if (!set.profile(name)) {
      // Without AWS_PROFILE, a missing default profile is NotLoaded, so the chain moves on; a
      // profile named explicitly but absent is Invalid, which stops the chain.
      if (!ctx_.env.get("AWS_PROFILE")) {
        co_return unexpected(credentials_error(CredentialsErrorKind::NotLoaded, "the shared files have no default profile"));
      }
      co_return unexpected(invalid(codec::cat("the profile ", codec::quote(name), " named by AWS_PROFILE is not in the shared config files")));
    }
    // An empty path marks the first resolve call as the selected profile.
    std::vector<std::string> path;
    co_return co_await resolve(set, name, path);
  }

 private:
  // A profile may only configure (a region, an output format), as most machine images' default
  // profile does: then the shared files are not this machine's credential source, and the chain
  // goes on to web identity, the container and instance metadata.
  static bool sets_credentials(const Profile& p) {
    // Any one of these keys with a non-blank value counts.
    for (const char* key : {"aws_access_key_id", "aws_secret_access_key", "role_arn", "credential_process", "web_identity_token_file",
                            "sso_start_url", "sso_region", "sso_account_id", "sso_role_name"}) {
      if (p.get(key)) return true;
    }
    return false;
  }

  // `path` holds the profiles already on the way here, to refuse cycles.
  asio::awaitable<CredentialsResult<Credentials>> resolve(const ProfileSet& set, std::string name, std::vector<std::string>& path) {
    const Profile* p = set.profile(name);
    if (!p) co_return unexpected(invalid(codec::cat("the source_profile ", codec::quote(name), " is not in the shared config files")));
    // For example a profile "a" sourcing "b", which sources "a" again, reports "a -> b -> a".
    for (const std::string& seen : path) {
      if (seen == name) {
        std::string chain;
        for (const std::string& step : path) chain += codec::cat(step, " -> ");
        co_return unexpected(invalid(codec::cat("the profiles form a source_profile cycle: ", chain, name)));
      }
    }
    // Only the selected profile may pass the chain on; a source profile must give credentials.
    if (path.empty() && !sets_credentials(*p)) {
      co_return unexpected(credentials_error(CredentialsErrorKind::NotLoaded, codec::cat("the profile ", codec::quote(name), " sets no credentials")));
    }
    // Pushed before a role is followed, so the recursive resolve for source_profile sees this
    // name. Each call follows one chain, so the path is never popped.
    path.push_back(name);
    // The order decides precedence: role_arn first, then any sso_ setting, then
    // credential_process, and static keys last.
    if (auto role = p->get("role_arn")) co_return co_await assume(set, name, *p, *role, path);
    // As botocore decides: sso_session alone serves bearer tokens, not role credentials.
    if (p->get("sso_start_url") || p->get("sso_region") || p->get("sso_account_id") || p->get("sso_role_name")) {
      co_return co_await sso(set, name, *p);
    }
    // The command runs against the context clock; its JSON answer gives the credentials.
    if (auto command = p->get("credential_process")) co_return co_await run_credential_process(*command, ctx_.now());
    co_return static_keys(name, *p);
  }

  CredentialsResult<Credentials> static_keys(const std::string& name, const Profile& p) const {
    auto id = p.get("aws_access_key_id");
    auto secret = p.get("aws_secret_access_key");
    // Neither key set gets one message; exactly one set gets a message naming the missing one.
    if (!id && !secret) {
      return unexpected(invalid(codec::cat("the profile ", codec::quote(name),
                                           " has no credentials: no keys, role_arn, SSO settings or credential_process")));
    }
    if (!id) return unexpected(invalid(codec::cat("the profile ", codec::quote(name), " has aws_secret_access_key but no aws_access_key_id")));
    if (!secret) return unexpected(invalid(codec::cat("the profile ", codec::quote(name), " has aws_access_key_id but no aws_secret_access_key")));
    // The session token is optional, and static keys carry no expiry.
    return Credentials{*id, *secret, p.get("aws_session_token"), std::nullopt};
  }

  asio::awaitable<CredentialsResult<Credentials>> assume(const ProfileSet& set, const std::string& name, const Profile& p, std::string role,
                                                         std::vector<std::string>& path) {
    // The default name is computed even when role_session_name is set, because value_or takes its
    // argument by value.
    std::string session = p.get("role_session_name").value_or(default_session_name(ctx_.now()));
    // A placeholder; every branch below either assigns it or returns.
    CredentialsResult<Credentials> source = unexpected(invalid(""));
    if (auto source_name = p.get("source_profile")) {
      // A profile may name itself as source: its own keys are then the source.
      if (*source_name == name) {
        source = static_keys(name, p);
      } else {
        // Shares the path, so a cycle through further source profiles is still caught.
        source = co_await resolve(set, *source_name, path);
      }
    } else if (auto credential_source = p.get("credential_source")) {
      SharedProvider named;
      // The names are matched exactly, with case.
      if (*credential_source == "Environment") {
        named = environment_provider(ctx_.env);
      } else if (*credential_source == "Ec2InstanceMetadata") {
        named = imds_provider(ctx_);
      } else if (*credential_source == "EcsContainer") {
        named = container_provider(ctx_);
      } else {
        co_return unexpected(invalid(codec::cat("the profile ", codec::quote(name), " has an unknown credential_source ",
                                                codec::quote(*credential_source))));
      }
      source = co_await named->provide();
      // The profile chose this source: its silence is this profile's failure, never a reason to
      // try the chain's later sources (another role's web identity, instance metadata again).
      if (!source) {
        CredentialsError why = std::move(source).error();
        // NotLoaded becomes Invalid so that the chain stops here; other kinds are kept.
        CredentialsErrorKind kind = why.kind == CredentialsErrorKind::NotLoaded ? CredentialsErrorKind::Invalid : why.kind;
        co_return unexpected(credentials_error(kind, codec::cat("the profile ", codec::quote(name), " names credential_source ",
                                                                *credential_source, ", which gave no credentials: ", why.text)));
      }
    } else if (auto token_file = p.get("web_identity_token_file")) {
      // A leading "~" in the profile's token path is expanded.
      auto token = detail::read_whole_file(ctx_.env.expand_home(*token_file));
      if (!token) co_return unexpected(invalid(codec::cat("could not read the web identity token file ", codec::quote(*token_file))));
      // Web identity needs no source credentials: STS takes the token directly.
      co_return co_await sts_assume_role_with_web_identity(ctx_, &p, role, session, std::string(codec::trim_blanks(*token)));
    } else {
      co_return unexpected(invalid(codec::cat("the profile ", codec::quote(name),
                                              " has role_arn but neither source_profile, credential_source nor web_identity_token_file")));
    }
    if (!source) co_return unexpected(std::move(source).error());
    // external_id and duration_seconds pass as optional strings, absent when unset or blank.
    AssumeRoleRequest request{role, session, p.get("external_id"), p.get("duration_seconds")};
    // The source credentials sign the AssumeRole call, and this profile's settings choose the STS
    // endpoint.
    co_return co_await sts_assume_role(ctx_, &p, std::move(*source), std::move(request));
  }

  asio::awaitable<CredentialsResult<Credentials>> sso(const ProfileSet& set, const std::string& name, const Profile& p) {
    std::string start_url, sso_region, cache_key;
    // With sso_session, that section supplies the start URL and region and its name is the cache
    // key; otherwise the profile's own start URL is the key.
    if (auto session_name = p.get("sso_session")) {
      const Profile* session = set.sso_session(*session_name);
      if (!session) co_return unexpected(invalid(codec::cat("the sso-session ", codec::quote(*session_name), " is not in the shared config file")));
      start_url = session->get("sso_start_url").value_or("");
      sso_region = session->get("sso_region").value_or("");
      cache_key = *session_name;
    } else {
      start_url = p.get("sso_start_url").value_or("");
      sso_region = p.get("sso_region").value_or("");
      cache_key = start_url;
    }
    auto account = p.get("sso_account_id");
    auto role = p.get("sso_role_name");
    // A blank start URL or region from value_or("") counts as missing.
    if (start_url.empty() || sso_region.empty() || !account || !role) {
      co_return unexpected(invalid(codec::cat("the profile ", codec::quote(name),
                                              " lacks one of sso_start_url, sso_region, sso_account_id, sso_role_name")));
    }
    if (!is_valid_region_name(sso_region)) co_return unexpected(invalid(codec::cat("the sso_region ", codec::quote(sso_region), " is not a valid region name")));
    // For example cache key "my-sso" gives "~/.aws/sso/cache/" plus 40 hex characters plus
    // ".json", with "~" expanded.
    std::string cache_file = ctx_.env.expand_home(codec::cat("~/.aws/sso/cache/", sha1_hex(cache_key), ".json"));
    auto cached = detail::read_whole_file(cache_file);
    std::string login_hint = "; run `aws sso login` to sign in";
    if (!cached) co_return unexpected(invalid(codec::cat("no cached SSO token at ", codec::quote(cache_file), login_hint)));
    // Parsing does not throw: invalid JSON gives a discarded value, which is not an object, so it
    // lands in the malformed branch.
    nlohmann::json doc = nlohmann::json::parse(*cached, nullptr, false);
    if (!doc.is_object() || !doc.contains("accessToken") || !doc["accessToken"].is_string() || !doc.contains("expiresAt") ||
        !doc["expiresAt"].is_string()) {
      co_return unexpected(invalid(codec::cat("the cached SSO token ", codec::quote(cache_file), " is malformed", login_hint)));
    }
    auto expires = detail::parse_timestamp(doc["expiresAt"].get<std::string>());
    if (!expires) {
      co_return unexpected(invalid(codec::cat("the cached SSO token ", codec::quote(cache_file),
                                              " is malformed: its expiresAt is not a timestamp", login_hint)));
    }
    // A token expiring exactly now counts as expired.
    if (*expires <= ctx_.now()) {
      co_return unexpected(invalid(codec::cat("the cached SSO token ", codec::quote(cache_file), " has expired", login_hint)));
    }
    // The token is about to be sent in a header, so check_sendable vets it first and its error is
    // returned as is.
    if (auto sendable = detail::check_sendable(doc["accessToken"].get<std::string>(), codec::cat("the cached SSO token ", codec::quote(cache_file)));
        !sendable) {
      co_return unexpected(std::move(sendable).error());
    }
    std::string base = configured_endpoint(ctx_.env, &p, "SSO").value_or(codec::cat("https://portal.sso.", sso_region, ".amazonaws.com"));
    net::HttpRequest r;
    r.url = codec::cat(base, "/federation/credentials?account_id=", detail::form_encode(*account),
                       "&role_name=", detail::form_encode(*role));
    r.headers.add("x-amz-sso_bearer_token", doc["accessToken"].get<std::string>());
    // The answer is capped at 1 << 20 = 1048576 bytes, and retries follow the standard policy.
    auto answer = co_await fetch_with_retries(ctx_.http, ctx_.retry, kStandardRetry, std::move(r), 1 << 20, is_retryable_answer);
    // Failures after the request are of kind Provider, unlike the Invalid configuration errors
    // above.
    if (!answer) co_return unexpected(credentials_error(CredentialsErrorKind::Provider, codec::cat("SSO GetRoleCredentials did not complete: ", answer.error().text)));
    if (answer->status != 200) {
      co_return unexpected(credentials_error(CredentialsErrorKind::Provider, codec::cat("SSO GetRoleCredentials failed with HTTP ", answer->status)));
    }
    nlohmann::json reply = nlohmann::json::parse(answer->body, nullptr, false);
    const nlohmann::json* rc = reply.is_object() && reply.contains("roleCredentials") ? &reply["roleCredentials"] : nullptr;
    if (!rc || !rc->is_object() || !rc->contains("accessKeyId") || !(*rc)["accessKeyId"].is_string() ||
        !rc->contains("secretAccessKey") || !(*rc)["secretAccessKey"].is_string()) {
      co_return unexpected(credentials_error(CredentialsErrorKind::Provider, "SSO GetRoleCredentials answered without roleCredentials"));
    }
    Credentials c{(*rc)["accessKeyId"].get<std::string>(), (*rc)["secretAccessKey"].get<std::string>(), std::nullopt, std::nullopt};
    if (rc->contains("sessionToken") && (*rc)["sessionToken"].is_string()) c.session_token = (*rc)["sessionToken"].get<std::string>();
    // The expiration is taken as milliseconds since the epoch, for example 1700000000000; a
    // missing or non-integer value leaves the expiry unset.
    if (rc->contains("expiration") && (*rc)["expiration"].is_number_integer()) {
      c.expiry = SystemTime(std::chrono::milliseconds((*rc)["expiration"].get<std::int64_t>()));
    }
    co_return c;
  }

  ProviderContext ctx_;
};

}  // namespace

SharedProvider profile_provider(ProviderContext ctx) { return std::make_shared<ProfileProvider>(std::move(ctx)); }

}  // namespace zz::aws
