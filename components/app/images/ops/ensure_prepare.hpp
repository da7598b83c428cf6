// The ensure flow's local half, run on the blocking pool before any network call: the bucket and
// key checks, the content-addressed name, the validated request and the zip artifact. The context
// is read once, each file hashed and compressed as it is read, so memory peaks near the archive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/app/control/model/client.hpp"
#include "components/app/images/build_request.hpp"

namespace zz::images {

// S3's limit for one PutObject.
inline constexpr std::uint64_t kSinglePutLimit = 5368709120;

struct EnsureImageRequest {
  std::string name_prefix;
  std::string binary;
  std::string dockerfile;
  std::string s3_bucket;
  std::string build_role_arn;
  std::optional<ProjectFiles> project_files;
  std::optional<std::string> s3_key_prefix;
  std::optional<BaseImage> base_image;  // none: paired with the Dockerfile's first FROM
  std::optional<std::string> base_image_version;
  std::optional<BuildContext> build_context;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<TimeSpan> wait_timeout;  // none: 2700 s
  control::RunHookTimeout run_hook_timeout = *control::run_hook_timeout(30);
  control::BuildHookTimeout build_hook_timeout = *control::build_hook_timeout(30);
  bool force = false;
  bool repair_guest_identity = false;
  bool inherit_workdir = false;
  cost::SizeClass size = cost::SizeClass::default_class();
};

struct PreparedImageBuild {
  ImageBuildRequest request;  // validated; named and token-scoped by content, its URI the artifact's
  std::string artifact;       // the zip
  std::string s3_bucket;
  std::string artifact_key;
  std::vector<std::string> warnings;
  bool force = false;
  TimeSpan wait_timeout;
};

// "{joined non-empty segments of the prefix}/{name}/artifact.zip", or "{name}/artifact.zip".
std::string artifact_key(const std::optional<std::string>& prefix, std::string_view name);

// InvalidArg when the bucket is not 3 to 63 bytes of a-z 0-9 . -, letter or digit at both ends, no "..".
Status check_artifact_bucket(std::string_view bucket);

// InvalidArg for an artifact S3 would refuse only after receiving all of it.
Status check_artifact_size(std::uint64_t bytes);

Result<PreparedImageBuild> prepare_ensured_image(EnsureImageRequest input, const control::ControlPlaneClient& client);

}  // namespace zz::images
