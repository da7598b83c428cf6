/*
 * Serves release files from dir/tag/name on local disk, each read capped by size, with every
 * failure prefixed by the environment variable's name. The checksum list gets the same UTF-8 check
 * as a download, and the bundle the same lossy decoding.
 */
#include "components/edges/provision/local_release_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "components/edges/provision/fd.hpp"
#include "components/edges/provision/github_release.hpp"
#include "platform/codec/text.hpp"

namespace zz::edges {
namespace {

std::string in_release_dir(std::string text) { return codec::cat("$KESTRUN_RELEASE_DIR: ", text); }

}  // namespace

ReleaseFile read_release_dir_file(const std::filesystem::path& dir, std::string_view tag, std::string_view name,
                                  std::uint64_t cap) {
  const std::filesystem::path path = dir / std::string(tag) / std::string(name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(in_release_dir(codec::cat("could not open ", path.string(), ": ", std::strerror(errno))));
  // Reading up to cap+1 bytes tells a file of exactly `cap` bytes (accepted) from a longer one
  // (rejected) without reading the rest of it.
  auto bytes = read_up_to(fd.get(), cap + 1);
  if (!bytes) return unexpected(in_release_dir(codec::cat("could not read ", path.string(), ": ", bytes.error())));
  if (bytes->size() > cap) return unexpected(in_release_dir(codec::cat(path.string(), " is over ", cap, " bytes")));
  return std::move(bytes).value();
}

ReleaseFile LocalReleaseDir::asset(std::string_view tag, std::string_view name) const {
  return read_release_dir_file(dir_, tag, name, 64ull << 20);
}

ReleaseFile LocalReleaseDir::checksums(std::string_view tag) const {
  return checksum_text(read_release_dir_file(dir_, tag, "SHA256SUMS", 1ull << 20));
}

AttestationLookup LocalReleaseDir::attestation(std::string_view tag, std::string_view) const {
  auto bundle = read_release_dir_file(dir_, tag, "ridivo.sigstore.json", 1ull << 20);
  // Any open or read failure, a missing file included, becomes not_published with the prefixed
  // text as its reason.
  if (!bundle) return AttestationLookup::not_published(std::move(bundle).error());
  return AttestationLookup::found({lossy_text(*bundle)});
}

}  // namespace zz::edges
