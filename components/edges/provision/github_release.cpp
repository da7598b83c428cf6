/*
 * Fetches release files from GitHub through spawn_download_thread, each request with its own size
 * cap, and reduces its failures to text. Assets and SHA256SUMS come from release download URLs. An
 * attestation is first tried as the release's bundle asset, then through the attestations API with
 * the token. The two failures together decide whether it counts as not published or as
 * unreachable.
 */
#include "components/edges/provision/github_release.hpp"

#include <nlohmann/json.hpp>

#include "components/edges/provision/download.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::edges {
namespace {

// Size caps: 64 MiB for assets, 1 MiB for SHA256SUMS and the bundle asset, and 8 MiB for an API
// answer.
constexpr std::uint64_t kAssetCap = 64ull << 20;
constexpr std::uint64_t kSmallFileCap = 1ull << 20;
constexpr std::uint64_t kApiCap = 8ull << 20;
constexpr std::string_view kBundleAsset = "ridivo.sigstore.json";

bool ok_status(const std::optional<std::uint16_t>& s) { return s && *s >= 200 && *s <= 299; }

// What the attestations API answered, when it answered no bundles.
struct ApiMiss {
  std::string message;
  std::optional<std::uint16_t> status;
  bool empty_list = false;
};

// Turns the API download into inline bundles. Every parse miss carries status 200, so
// attestation() treats it as a settled answer; empty_list marks a digest the API knows no
// attestation for.
Expected<std::vector<std::string>, ApiMiss> bundles_from_api(const DownloadResult& answer, bool have_token) {
  if (!answer) {
    std::string message = answer.error().message;
    const auto status = answer.error().status;
    // Only a request without a token that got 403 or 429 gets the hint to set GITHUB_TOKEN.
    if (!have_token && status && (*status == 403 || *status == 429)) {
      message = codec::cat(message, " (the unauthenticated rate limit; set GITHUB_TOKEN to raise it)");
    }
    return unexpected(ApiMiss{std::move(message), status});
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*answer);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(ApiMiss{codec::cat("the response is not JSON: ", e.what()), 200});
  }
  const auto list = doc.is_object() ? doc.find("attestations") : doc.end();
  if (!doc.is_object() || list == doc.end() || !list->is_array()) {
    return unexpected(ApiMiss{"the response has no `attestations` list", 200});
  }
  if (list->empty()) return unexpected(ApiMiss{"no attestation for the digest", 200, true});
  std::vector<std::string> bundles;
  for (const auto& item : *list) {
    // Items that are not objects, or have no object `bundle`, are skipped; each kept bundle is
    // serialized back to text with dump().
    if (!item.is_object()) continue;
    auto bundle = item.find("bundle");
    if (bundle != item.end() && bundle->is_object()) bundles.push_back(bundle->dump());
  }
  if (bundles.empty()) return unexpected(ApiMiss{"the response lists attestations with no inline bundle", 200});
  return bundles;
}

}  // namespace

std::string release_asset_url(std::string_view tag, std::string_view name) {
  return codec::cat(kGithubWebBase, "/", RELEASE_REPOSITORY, "/releases/download/", tag, "/", name);
}

std::string attestations_api_url(std::string_view sha256_hex) {
  return codec::cat(kGithubApiBase, "/repos/", RELEASE_REPOSITORY, "/attestations/sha256:", sha256_hex);
}

std::string lossy_text(std::string_view bytes) { return json::utf8_lossy_prefix(bytes, bytes.size()); }

ReleaseFile checksum_text(ReleaseFile bytes) {
  if (!bytes) return bytes;
  // Walks the text sequence by sequence; a length of 0 marks an ill-formed sequence and fails the
  // whole list.
  for (std::size_t i = 0; i < bytes->size();) {
    const std::size_t n = json::utf8_sequence_length(*bytes, i);
    if (n == 0) return unexpected(std::string("SHA256SUMS is not UTF-8"));
    i += n;
  }
  return bytes;
}

ReleaseFile GithubRelease::asset(std::string_view tag, std::string_view name) const {
  auto got = spawn_download_thread(release_asset_url(tag, name), std::nullopt, kAssetCap, interruption_);
  if (!got) return unexpected(std::move(got.error().message));
  return std::move(got).value();
}

ReleaseFile GithubRelease::checksums(std::string_view tag) const {
  auto got = spawn_download_thread(release_asset_url(tag, "SHA256SUMS"), std::nullopt, kSmallFileCap, interruption_);
  if (!got) return unexpected(std::move(got.error().message));
  return checksum_text(std::move(got).value());
}

AttestationLookup GithubRelease::attestation(std::string_view tag, std::string_view sha256_hex) const {
  auto asset = spawn_download_thread(release_asset_url(tag, kBundleAsset), std::nullopt, kSmallFileCap, interruption_);
  if (asset) return AttestationLookup::found({lossy_text(*asset)});
  // The asset was there but could not be had whole: the release answered, and not usably.
  if (ok_status(asset.error().status)) return AttestationLookup::not_published(asset.error().message);

  // Any other failure of the asset (404, no status line, interruption) falls through to the API,
  // the only request that carries the token.
  auto api = spawn_download_thread(attestations_api_url(sha256_hex), token_, kApiCap, interruption_);
  auto bundles = bundles_from_api(api, token_.has_value());
  if (bundles) return AttestationLookup::found(std::move(bundles).value());
  const ApiMiss& miss = bundles.error();
  std::string reason = codec::cat("the ", kBundleAsset, " asset: ", asset.error().message,
                                  "; the attestations API: ", miss.message);
  // Settled means not published: the API listed none, said 404 or answered 2xx unusably, or the
  // asset itself was 404. For example, an asset that failed with no status plus an API 503 makes
  // it unreachable.
  const bool settled = miss.empty_list || (miss.status && *miss.status == 404) || ok_status(miss.status) ||
                       (asset.error().status && *asset.error().status == 404);
  if (settled) return AttestationLookup::not_published(std::move(reason));
  return AttestationLookup::unreachable(std::move(reason));
}

}  // namespace zz::edges
