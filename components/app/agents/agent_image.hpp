// The agent image: the default Dockerfile of the Amazon Linux 2023 base with the agents' CLIs and
// their non-root user spliced in, the build request of an agent VM, and its content-addressed name
// "agent-vm-<agents>-<hash12>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/app/agents/profiles.hpp"
#include "components/app/images/build_request.hpp"
#include "components/app/images/ops/ensure_prepare.hpp"
#include "components/domain/cost/size_class.hpp"

namespace zz::agents {

// "agent-vm-" and the agents' names in profile order joined by "-"; also the launch's token scope.
std::string agent_vm_name_prefix(const std::vector<AgentSpec>& rows);

// The size an agent image is built for when the caller names none: the 1024 MiB class.
cost::SizeClass default_agent_size();

// Checks the rows and their pins, then splices the agent layers into the default Dockerfile.
Result<std::string> dockerfile(const std::vector<AgentSpec>& rows, const images::BaseImage& base, std::uint16_t port);

// The request of an agent VM's image, named by its content. `code_artifact_uri` is set by
// `build_image` only.
Result<images::ImageBuildRequest> agent_image_request(std::uint16_t port, const std::vector<AgentSpec>& rows,
                                                      std::string build_role_arn, std::string binary,
                                                      std::optional<cost::SizeClass> size);

// The ensure inputs for the same image: the ensure flow names it by the same rule.
Result<images::EnsureImageRequest> agent_ensure_request(std::uint16_t port, const std::vector<AgentSpec>& rows,
                                                        std::string build_role_arn, std::string binary,
                                                        std::string s3_bucket, std::optional<std::string> s3_key_prefix,
                                                        std::optional<cost::SizeClass> size);

}  // namespace zz::agents
