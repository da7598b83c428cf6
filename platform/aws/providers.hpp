// The credential sources of the default chain, each usable on its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/aws/credentials.hpp"
#include "platform/aws/environment.hpp"
#include "platform/aws/profile_file.hpp"
#include "platform/aws/retry.hpp"
#include "platform/net/http_client.hpp"

namespace zz::aws {

// What the sources share: where settings come from, the region for STS and SSO calls, the HTTP
// client (with the configured trust), the wall clock and the waits between retries (both
// replaceable in tests).
struct ProviderContext {
  Environment env = Environment::process();
  std::string region;
  net::HttpClient http;
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  RetryClock retry = RetryClock::real();
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (AWS_SECRET_KEY accepted too).
SharedProvider environment_provider(Environment env);

// The selected profile of the shared files: static keys, role_arn with source_profile or
// credential_source, web_identity_token_file, SSO (from the token cache), credential_process.
SharedProvider profile_provider(ProviderContext ctx);

// AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME).
SharedProvider web_identity_provider(ProviderContext ctx);

// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE);
// throttling, faults and requests that did not complete are retried in the standard mode.
SharedProvider container_provider(ProviderContext ctx);

// Instance metadata with IMDSv2 session tokens; off when AWS_EC2_METADATA_DISABLED is true. Each
// request gets metadata_service_num_attempts attempts (AWS_METADATA_SERVICE_NUM_ATTEMPTS; 3 when
// unset) of metadata_service_timeout seconds each (AWS_METADATA_SERVICE_TIMEOUT).
SharedProvider imds_provider(ProviderContext ctx);

// Runs a credential_process command line and reads its JSON answer.
boost::asio::awaitable<CredentialsResult<Credentials>> run_credential_process(std::string command, SystemTime now);

// Serves the inner provider's credentials until `refresh_before` ahead of their expiry;
// credentials without expiry are kept for good.
SharedProvider caching_provider(SharedProvider inner, std::chrono::seconds refresh_before,
                                std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); });

// Always the same credentials.
SharedProvider static_provider(Credentials credentials);

}  // namespace zz::aws
