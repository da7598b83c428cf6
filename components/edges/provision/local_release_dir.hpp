// A release read from a local directory ($KESTRUN_RELEASE_DIR) laid out as one subdirectory per
// tag. It never answers Unreachable, so a local release without a bundle fails closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "components/core/prelude/release_port.hpp"

namespace zz::edges {

// dir/tag/name, read no further than one byte past `cap`; failures inside "$KESTRUN_RELEASE_DIR: ".
ReleaseFile read_release_dir_file(const std::filesystem::path& dir, std::string_view tag, std::string_view name,
                                  std::uint64_t cap);

class LocalReleaseDir final : public ReleaseSource {
 public:
  explicit LocalReleaseDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ReleaseFile asset(std::string_view tag, std::string_view name) const override;
  ReleaseFile checksums(std::string_view tag) const override;
  AttestationLookup attestation(std::string_view tag, std::string_view sha256_hex) const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace zz::edges
