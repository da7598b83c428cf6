/*
 * Turns an ensure request into a prepared build on the blocking pool. It reads and packs the
 * context once, which yields both the zip and the context digest. It then checks the bucket,
 * resolves the base image, hashes the digest with the request's options into a key, derives the
 * image name and S3 object key, and validates the whole request. Errors come in a fixed order:
 * packing failures other than Unexpected, the bucket, the base image, the writer's own failure,
 * the prefix, request validation, artifact inputs and finally size.
 */
#include "components/app/images/ops/ensure_prepare.hpp"

#include "components/app/images/artifact.hpp"
#include "components/app/images/image_names.hpp"
#include "components/app/images/ops/wait_image.hpp"
#include "components/app/images/validate_request.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {
namespace {

using codec::cat;
using codec::quote;

// S3's limit on an object key, in bytes.
constexpr std::size_t kMaxKeyBytes = 1024;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// C0 controls, DEL and the C1 controls U+0080..U+009F (0xC2 0x80..0x9F in UTF-8).
bool has_control_character(std::string_view s) {
  // The scan works on bytes; every byte of a multi-byte UTF-8 character is 0x80 or above, so none
  // trips the C0 check. Only a 0xC2 lead byte can start a C1 control.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// Empty segments are dropped, so "a//b/" and "/a/b" both join as "a/b" and give
// "a/b/{name}/artifact.zip". An absent or all-slash prefix gives "{name}/artifact.zip".
std::string artifact_key(const std::optional<std::string>& prefix, std::string_view name) {
  std::string joined;
  if (prefix) {
    std::string_view rest = *prefix;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      if (!segment.empty()) joined.append(joined.empty() ? "" : "/").append(segment);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (joined.empty()) return cat(name, "/artifact.zip");
  return cat(joined, "/", name, "/artifact.zip");
}

Status check_artifact_bucket(std::string_view bucket) {
  // "my.bucket-1" passes, while "ab", "My-bucket", "a..b" and "bucket-" all fail.
  bool ok = bucket.size() >= 3 && bucket.size() <= 63 && is_lower_alnum(bucket.front()) &&
            is_lower_alnum(bucket.back()) && bucket.find("..") == std::string_view::npos;
  for (char c : bucket) ok = ok && (is_lower_alnum(c) || c == '.' || c == '-');
  if (ok) return {};
  return fail(ErrorKind::InvalidArg,
              cat("the S3 bucket ", quote(bucket),
                  " is not a bucket name S3 admits: 3 to 63 characters of lowercase letters, digits, `.` and `-`, "
                  "starting and ending with a letter or digit. Pass the bucket the build role can read, in the "
                  "sandbox's region."));
}

Status check_artifact_size(std::uint64_t bytes) {
  // A size equal to the limit still passes.
  if (bytes <= kSinglePutLimit) return {};
  return fail(ErrorKind::InvalidArg,
              cat("the build artifact is ", bytes, " bytes, over S3's single-PutObject limit of ", kSinglePutLimit,
                  " bytes (5 GiB), so its upload would be refused only after sending all of it. Leave large files out "
                  "of the build context with a .dockerignore."));
}

Result<PreparedImageBuild> prepare_ensured_image(EnsureImageRequest input, const control::ControlPlaneClient& client) {
  std::vector<std::string> warnings;
  // The warnings are copied before the context is moved into the packer.
  if (input.build_context) warnings = input.build_context->warnings;
  // One read of the context gives both the digest the name comes from and the artifact: each file is
  // hashed and compressed as it is read, so the context is never held whole beside the archive. A
  // file that cannot be read fails here, first, as it would have while the context was collected.
  // The artifact's own input checks are reported in their place, after the request's validation.
  Status artifact_inputs = check_artifact_inputs(input.binary, input.project_files,
                                                input.build_context ? &*input.build_context : nullptr);
  auto packed =
      pack_artifact_unchecked(input.binary, input.dockerfile, input.project_files, std::move(input.build_context));
  // Unexpected packing failures wait until after the bucket and base image checks; any other kind
  // returns at once.
  if (!packed && packed.error().kind != ErrorKind::Unexpected) return fail(std::move(packed).error());
  ZZ_CHECK(check_artifact_bucket(input.s3_bucket));
  BaseImage base;
  if (input.base_image) {
    base = std::move(*input.base_image);
  } else {
    // Without an explicit base image, it is read from the Dockerfile, and a failure there ends the
    // call.
    ZZ_ASSIGN(base, base_image_from_dockerfile(input.dockerfile));
  }
  // The writer's own failures (an entry of 4 GiB or more) come after every check, as they always did;
  // without an archive there is no digest, so they end the call here.
  if (!packed) return fail(std::move(packed).error());
  const std::string digest = std::move(packed->context_digest);
  ImageBuildRequest request;
  request.base_image = std::move(base);
  request.binary = input.binary;
  request.dockerfile = input.dockerfile;
  request.project_files = input.project_files;
  request.base_image_version = std::move(input.base_image_version);
  if (input.tags) request.tags = std::move(*input.tags);
  request.run_hook_timeout = input.run_hook_timeout;
  request.build_hook_timeout = input.build_hook_timeout;
  request.repair_guest_identity = input.repair_guest_identity;
  request.inherit_workdir = input.inherit_workdir;
  request.size = input.size;
  request.build_role_arn = std::move(input.build_role_arn);
  // Every option the key hashes is set before this line. The name, token scope and artifact URI
  // are set afterwards and do not enter the key.
  const std::string key = ensure_image_key(digest, request);
  ZZ_ASSIGN(auto name, image_name_from_prefix(input.name_prefix, key));
  const std::string object_key = artifact_key(input.s3_key_prefix, name);
  // The prefix checks apply only when a prefix was given.
  if (input.s3_key_prefix) {
    if (has_control_character(*input.s3_key_prefix)) {
      return fail(ErrorKind::InvalidArg, cat("the S3 key prefix ", quote(*input.s3_key_prefix),
                                             " carries a control character, which no S3 key should; pass a plain path "
                                             "such as `zazuda/images`."));
    }
    // The key is measured in bytes, so a multi-byte character counts more than once.
    if (object_key.size() > kMaxKeyBytes) {
      return fail(ErrorKind::InvalidArg,
                  cat("the S3 key prefix makes a ", object_key.size(), "-byte key, over S3's 1024; shorten it."));
    }
  }
  request.name = name;
  // The name doubles as the token scope, so create_image labels its client token with the
  // generated name.
  request.token_scope = std::move(name);
  request.code_artifact_uri = cat("s3://", input.s3_bucket, "/", object_key);
  ZZ_CHECK(validate_image_build(client, request));
  ZZ_CHECK(std::move(artifact_inputs));
  std::string artifact = std::move(packed->zip);
  ZZ_CHECK(check_artifact_size(artifact.size()));
  // An absent wait timeout falls back to kBuildWaitTimeout.
  return PreparedImageBuild{.request = std::move(request),
                            .artifact = std::move(artifact),
                            .s3_bucket = std::move(input.s3_bucket),
                            .artifact_key = object_key,
                            .warnings = std::move(warnings),
                            .force = input.force,
                            .wait_timeout = input.wait_timeout.value_or(kBuildWaitTimeout)};
}

}  // namespace zz::images
