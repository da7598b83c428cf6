// Proving a downloaded daemon release: by the release workflow's Sigstore attestation, or, only
// when GitHub could not be asked for one, by the release's SHA256SUMS entry. Anything else fails
// closed and the bytes are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "components/app/provision/ridivo.hpp"
#include "components/core/prelude/provision_port.hpp"
#include "components/core/prelude/release_port.hpp"
#include "platform/sigstore/verify.hpp"

namespace zz::provision {

struct ReleaseEnv {
  std::optional<std::string> github_token;  // $GITHUB_TOKEN
  std::optional<std::string> release_dir;   // $KESTRUN_RELEASE_DIR
};

struct VerifiedRelease {
  std::string bytes;
  std::string sha256;  // of `bytes`, as the proof compared it
  Verification verification = Verification::Attestation;
};

using ReleaseOutcome = Expected<VerifiedRelease, std::string>;

// SHA-256 as 64 lowercase hex digits.
std::string sha256_digest(std::string_view bytes);

// The asset "ridivo" of `tag` from `source`, proven; or the text of why not.
ReleaseOutcome verify_ridivo_release(const ReleaseSource& source, const sigstore::TrustMaterial& trust,
                                     std::string_view tag, const Progress& progress);

// Loads the trusted root, picks the source ($KESTRUN_RELEASE_DIR, else GitHub) and proves the
// release. The verified bytes are what the caller installs.
ReleaseOutcome fetch_verified_release(ProvisionSystem& system, const ReleaseEnv& env, std::string_view tag,
                                      const Progress& progress);

}  // namespace zz::provision
