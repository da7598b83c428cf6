// The daemon's releases as GitHub serves them: release assets by tag, and the attestations REST
// API by the artifact's digest (the only request that carries the token).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/release_port.hpp"
#include "platform/runtime/interruption.hpp"

namespace zz::edges {

std::string release_asset_url(std::string_view tag, std::string_view name);
std::string attestations_api_url(std::string_view sha256_hex);

class GithubRelease final : public ReleaseSource {
 public:
  // `interruption` (when set) is asked while each download runs, and outlives this object.
  GithubRelease(std::optional<std::string> token, const rt::Interruption* interruption)
      : token_(std::move(token)), interruption_(interruption) {}
  ReleaseFile asset(std::string_view tag, std::string_view name) const override;
  ReleaseFile checksums(std::string_view tag) const override;
  AttestationLookup attestation(std::string_view tag, std::string_view sha256_hex) const override;

 private:
  std::optional<std::string> token_;
  const rt::Interruption* interruption_;
};

// The checksum list's text: "SHA256SUMS is not UTF-8" unless it is.
ReleaseFile checksum_text(ReleaseFile bytes);
// The bundle's text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace zz::edges
