// The local inputs of an image build that both the disk side (which reads them) and the pure side
// (which hashes, checks and packs them) know: the build context's files and a project's one
// manifest and lockfile pair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/error.hpp"

namespace zz {

// Fills the buffer with the next bytes of a file: how many, 0 at its end, or the refusal that names
// the file.
using ContentReader = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

// One regular file of a build context. Its content is either read at collection time (`data`) or
// read once when the artifact is packed (`open`, which yields exactly `size` bytes or refuses).
struct ContextEntry {
  std::string name;    // relative, `/`-separated, valid UTF-8, no empty, "." or ".." segment
  std::string data;    // the whole content, when read at collection time
  std::uint32_t mode;  // 0755 when any execute bit was set, otherwise 0644
  std::uint64_t size = 0;                  // with `open`: the content's size
  std::function<Result<ContentReader>()> open{};
};

inline std::uint64_t content_size(const ContextEntry& e) { return e.open ? e.size : e.data.size(); }

struct BuildContext {
  std::vector<ContextEntry> entries;  // sorted by name in byte order
  std::vector<std::string> warnings;  // one per skipped symlink or special file, in walk order
};

// In the order of checking and of listing.
enum class Ecosystem : std::uint8_t { Uv, Npm, Cargo };
inline constexpr std::array<Ecosystem, 3> kEcosystems = {Ecosystem::Uv, Ecosystem::Npm, Ecosystem::Cargo};

struct EcosystemFiles {
  std::string_view manifest;
  std::string_view lockfile;
  std::string_view lock_command;  // writes the missing lockfile
};

constexpr EcosystemFiles ecosystem_files(Ecosystem e) {
  switch (e) {
    case Ecosystem::Uv: return {"pyproject.toml", "uv.lock", "uv lock"};
    case Ecosystem::Npm: return {"package.json", "package-lock.json", "npm install --package-lock-only"};
    case Ecosystem::Cargo: return {"Cargo.toml", "Cargo.lock", "cargo generate-lockfile"};
  }
  return {"", "", ""};
}

// A project directory's one complete manifest and lockfile pair; the names follow from the ecosystem.
struct ProjectFiles {
  Ecosystem ecosystem;
  std::string manifest;
  std::string lockfile;
};

}  // namespace zz
