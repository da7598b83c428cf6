// Content-addressed image names: a SHA-256 over the artifact's inputs, a second over that digest and
// every request option that changes what the service builds, and the caller's prefix cleaned to the
// ImageName shape with the key's first 12 hex digits after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "components/app/images/build_request.hpp"

namespace zz::images {

class FieldHasher;

// The context digest taken while the context is read: the fixed inputs and the entry count at once,
// then each context entry's name, mode and size as it begins and its bytes as they come, in order.
class ContextDigest {
 public:
  ContextDigest(std::string_view binary, std::string_view dockerfile, const std::optional<ProjectFiles>& project_files,
                std::size_t context_entries);
  ~ContextDigest();
  ContextDigest(const ContextDigest&) = delete;
  ContextDigest& operator=(const ContextDigest&) = delete;
  void begin_entry(std::string_view name, std::uint32_t mode, std::uint64_t size);
  void data(std::string_view bytes);
  std::string hex();  // 64 lowercase hex digits; once

 private:
  std::unique_ptr<FieldHasher> hasher_;
};

// The same over a context whose entries hold their bytes. 64 lowercase hex digits. A context without
// entries digests like no context.
std::string build_context_digest(std::string_view binary, std::string_view dockerfile,
                                 const std::optional<ProjectFiles>& project_files, const BuildContext* context);

std::string ensure_image_key(std::string_view context_digest, const ImageBuildRequest& request);

Result<std::string> image_name_from_prefix(std::string_view name_prefix, std::string_view key);

}  // namespace zz::images
