/*
 * Downloads the ridivo asset for a tag and proves it before handing it on. The attestation lookup
 * decides the route. Listed bundles must include one that verifies against the Sigstore trust root
 * and the release workflow identity. An answer that nothing is published is fatal, and only an
 * unreachable lookup falls back to the release's SHA256SUMS. $KESTRUN_RELEASE_DIR chooses a local
 * release directory over GitHub, and each outcome is either the bytes with their digest and
 * method, or a text.
 */
#include "components/app/provision/verify_release.hpp"

#include <span>

#include "components/app/provision/attestation.hpp"
#include "components/app/provision/checksum_rule.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/codec/text.hpp"

namespace zz::provision {
namespace {

constexpr std::string_view kAsset = "ridivo";
constexpr std::string_view kSums = "SHA256SUMS";

std::span<const unsigned char> span_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The bytes are taken by value and swapped with an empty string, so their buffer is freed before
// the message is built.
std::string no_attestation_error(std::string_view tag, std::string bytes, std::string_view reason) {
  std::string().swap(bytes);  // the unproven download goes before anything is answered
  return codec::cat("release ", tag, " publishes no attestation for the ", kAsset, " it served (", reason,
                    "). Every release that ships ", kAsset, " also publishes its attestation, so ", kSums,
                    " was not consulted and the bytes were discarded: treat this as a replaced asset until shown "
                    "otherwise. Releases before v0.5.0 carry neither; for those, download and verify manually.");
}

// Bundles are tried in order and the first one that verifies wins. Failures are joined with "; "
// so that the error says why each bundle failed; two bad bundles give "a; b".
ReleaseOutcome verify_by_attestation(std::string bytes, std::string digest, const std::vector<std::string>& bundles,
                                     const sigstore::TrustMaterial& trust, std::string_view tag,
                                     const Progress& progress) {
  progress(codec::cat("downloaded ", kAsset, " ", tag, "; verifying its attestation"));
  const AttestationPolicy policy = attestation_policy(tag);
  std::string failures;
  for (const std::string& bundle : bundles) {
    auto verified = verify_attestation_bundle(trust, bundle, span_of(bytes), policy);
    if (verified) return VerifiedRelease{std::move(bytes), std::move(digest), Verification::Attestation};
    if (!failures.empty()) failures += "; ";
    failures += verified.error();
  }
  // Frees the download when no bundle verified.
  std::string().swap(bytes);
  return unexpected(codec::cat("the attestation for ", kAsset, " ", tag, " did not verify: ", failures,
                               ". The bytes were discarded; do not retry with verification off."));
}

ReleaseOutcome verify_by_checksum(std::string bytes, const std::string& digest, std::string_view reason,
                                  const ReleaseSource& source, std::string_view tag, const Progress& progress) {
  // Reached only when the attestation lookup was unreachable; a NotPublished answer never falls
  // back to the checksum.
  progress(codec::cat("downloaded ", kAsset, " ", tag, ", but GitHub couldn't be reached for its attestation bundle (",
                      reason, "); checking ", kSums));
  // The sums file comes from the same source as the asset, so a match proves integrity only, which
  // the Checksum verification records.
  auto sums = source.checksums(tag);
  if (!sums) {
    std::string().swap(bytes);
    return unexpected(codec::cat("downloaded ", kAsset, " ", tag, ", but could neither fetch an attestation for it (",
                                 reason, ") nor the release's ", kSums, " (", sums.error(),
                                 "). An unverified download proves nothing about the bytes, so this fails closed. "
                                 "Releases before v0.5.0 ship no ",
                                 kSums, "; for those, download and verify manually."));
  }
  // find_checksum_entry accepts a "*ridivo" binary-mode entry as naming the asset.
  auto entry = find_checksum_entry(*sums, kAsset);
  if (!entry) {
    return unexpected(codec::cat("the release's SHA256SUMS has no entry for ", kAsset, ", so nothing to verify against"));
  }
  // The entry was lowercased when it was found, and the comparison is exact.
  if (*entry != digest) {
    return unexpected(codec::cat("SHA256 mismatch for ", kAsset, ": the release says ", *entry,
                                 ", the download hashed to ", digest,
                                 ". The bytes were not installed; retry, and if it repeats, treat the mismatch as "
                                 "the finding rather than the obstacle."));
  }
  progress(codec::cat(kSums, " entry for ", kAsset, " ", tag, " matched"));
  return VerifiedRelease{std::move(bytes), digest, Verification::Checksum};
}

}  // namespace

// The single digest function of provisioning: the hex SHA-256 from the SigV4 helpers, used for the
// cache record and the checksum comparison.
std::string sha256_digest(std::string_view bytes) { return aws::sha256_hex(bytes); }

ReleaseOutcome verify_ridivo_release(const ReleaseSource& source, const sigstore::TrustMaterial& trust,
                                     std::string_view tag, const Progress& progress) {
  // The download comes first, because the attestation lookup is keyed on the digest of the bytes
  // actually received.
  auto asset = source.asset(tag, kAsset);
  if (!asset) {
    return unexpected(codec::cat("could not download ", kAsset, " ", tag, " from ", RELEASE_REPOSITORY, ": ",
                                 asset.error()));
  }
  std::string bytes = std::move(asset).value();
  std::string digest = sha256_digest(bytes);
  AttestationLookup lookup = source.attestation(tag, digest);
  switch (lookup.kind) {
    case AttestationLookup::Kind::Bundles:
      // A lookup that succeeds but lists nothing is treated as no attestation published, not as an
      // unreachable service, so it never falls back to the checksum.
      if (lookup.bundles.empty()) {
        return unexpected(no_attestation_error(tag, std::move(bytes), "the lookup listed no bundles"));
      }
      return verify_by_attestation(std::move(bytes), digest, lookup.bundles, trust, tag, progress);
    case AttestationLookup::Kind::NotPublished:
      return unexpected(no_attestation_error(tag, std::move(bytes), lookup.reason));
    case AttestationLookup::Kind::Unreachable:
      return verify_by_checksum(std::move(bytes), digest, lookup.reason, source, tag, progress);
  }
  // Reached only for a lookup kind outside the three handled above.
  return unexpected(no_attestation_error(tag, std::move(bytes), lookup.reason));
}

ReleaseOutcome fetch_verified_release(ProvisionSystem& system, const ReleaseEnv& env, std::string_view tag,
                                      const Progress& progress) {
  // The trust root is loaded before any download, so a bad root fails with no network use.
  auto trust = sigstore::load_trusted_root(system.trusted_root());
  if (!trust) return unexpected(codec::cat("the embedded Sigstore trusted root: ", trust.error()));
  std::unique_ptr<ReleaseSource> source;
  // When $KESTRUN_RELEASE_DIR is set it replaces GitHub entirely. The progress line shows the tag
  // subdirectory, while the source receives the base directory and the tag on each call.
  if (env.release_dir) {
    const std::filesystem::path dir = std::filesystem::path(*env.release_dir) / std::string(tag);
    progress(codec::cat("reading ", kAsset, " ", tag, " from ", dir.string(), " ($KESTRUN_RELEASE_DIR)"));
    source = system.release_dir(*env.release_dir);
  } else {
    // The token is optional, and provision_ridivo_binary has already dropped an empty one.
    source = system.github(env.github_token);
  }
  return verify_ridivo_release(*source, *trust, tag, progress);
}

}  // namespace zz::provision
