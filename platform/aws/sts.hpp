// The two STS calls the credential chain makes: AssumeRole (signed with the source credentials)
// and AssumeRoleWithWebIdentity (unsigned; the token is the proof).
#pragma once

#include <optional>
#include <string>

#include "platform/aws/credentials.hpp"
#include "platform/aws/providers.hpp"

namespace zz::aws {

struct AssumeRoleRequest {
  std::string role_arn;
  std::string session_name;
  std::optional<std::string> external_id;
  std::optional<std::string> duration_seconds;
};

// The STS endpoint: configured (env or `profile`) or the region's public one.
std::string sts_endpoint(const ProviderContext& ctx, const Profile* profile);

boost::asio::awaitable<CredentialsResult<Credentials>> sts_assume_role(const ProviderContext& ctx, const Profile* profile,
                                                                       Credentials source, AssumeRoleRequest request);

boost::asio::awaitable<CredentialsResult<Credentials>> sts_assume_role_with_web_identity(
    const ProviderContext& ctx, const Profile* profile, std::string role_arn, std::string session_name, std::string token);

}  // namespace zz::aws
