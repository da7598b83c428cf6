// Where the files of a daemon release come from: its binary, its checksum list and the Sigstore
// bundles that prove the binary. A source reports faithfully what it got, including whether a
// missing attestation was answered by the server or could not be asked at all; deciding what the
// answers prove is the caller's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.hpp"

namespace zz {

// The GitHub repository that publishes the daemon's releases (owner/name).
inline constexpr std::string_view RELEASE_REPOSITORY = "zezoruzi/zezoruzi-ridivo";
// Where releases are published, and GitHub's REST API.
inline constexpr std::string_view kGithubWebBase = "https://github.com";
inline constexpr std::string_view kGithubApiBase = "https://api.github.com";

// A release file, or the text saying why it could not be had.
using ReleaseFile = Expected<std::string, std::string>;

struct AttestationLookup {
  enum class Kind {
    Bundles,       // at least one bundle, each a full Sigstore bundle JSON text, in the source's order
    NotPublished,  // the source answered and holds no usable attestation: fail closed
    Unreachable,   // the source could not be asked: the checksum list may stand in
  };
  Kind kind = Kind::NotPublished;
  std::vector<std::string> bundles;
  std::string reason;

  static AttestationLookup found(std::vector<std::string> bundles) {
    return {Kind::Bundles, std::move(bundles), {}};
  }
  static AttestationLookup not_published(std::string reason) { return {Kind::NotPublished, {}, std::move(reason)}; }
  static AttestationLookup unreachable(std::string reason) { return {Kind::Unreachable, {}, std::move(reason)}; }
};

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // The bytes of the release asset `name` of `tag`.
  virtual ReleaseFile asset(std::string_view tag, std::string_view name) const = 0;
  // The text of the release's "SHA256SUMS".
  virtual ReleaseFile checksums(std::string_view tag) const = 0;
  // The attestation of the artifact whose SHA-256 is `sha256_hex` (64 lowercase hex digits).
  virtual AttestationLookup attestation(std::string_view tag, std::string_view sha256_hex) const = 0;
};

}  // namespace zz
