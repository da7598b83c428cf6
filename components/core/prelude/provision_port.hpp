// What provisioning the daemon binary reaches beyond its own logic: the environment, the caller's
// file, the state directory, the version's cache entry and the release sources. The system
// implementation is assembled by the wiring from the provisioning adapters; tests hand fakes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "components/core/prelude/bytes.hpp"
#include "components/core/prelude/error.hpp"
#include "components/core/prelude/release_port.hpp"

namespace zz {

// The cache steps whose failures are reported as "could not {step} {path}: {reason}"; Write is the
// partial binary's write, which fails the fetch instead.
enum class CacheStep { Read, Create, Chmod, Install, Record, Discard, Write };

struct CacheFailure {
  CacheStep step;
  std::string path;
  std::string reason;  // the operating system's text, or why the entry is not trusted
};

template <class T>
using CacheResult = Expected<T, CacheFailure>;

// One file of a cache entry as found on disk.
struct CachedFile {
  enum class State {
    Absent,
    Regular,     // `bytes` holds its content
    NotRegular,  // a link, a directory or anything else: never read, never trusted
  };
  State state = State::Absent;
  Bytes bytes;
};

struct CacheSnapshot {
  CachedFile binary;
  CachedFile record;
};

// The cache entry of one version. Every file is reached through directory descriptors without
// following links; the entry's directories must belong to the user and be writable by nobody else.
class RidivoCache {
 public:
  virtual ~RidivoCache() = default;
  virtual std::string binary_path() const = 0;
  virtual std::string record_path() const = 0;
  // Reads the binary and, when it is there, the record. A missing directory reads as an empty entry.
  virtual CacheResult<CacheSnapshot> read() = 0;
  // Creates the entry's directories (owner-only) and takes an exclusive lock on the version
  // directory, held until this object is dropped. Discard and install need it.
  virtual CacheResult<void> lock() = 0;
  // Removes the binary and the record (whatever they are); a missing file is no failure.
  virtual CacheResult<void> discard() = 0;
  // Publishes `bytes` as the binary: a partial file created exclusively and owner-only, written,
  // flushed to disk, read back and compared, made 0755 and renamed into place.
  virtual CacheResult<void> install_binary(std::span<const unsigned char> bytes) = 0;
  // Publishes the record text the same way (partial file, rename).
  virtual CacheResult<void> install_record(std::string_view text) = 0;
};

class ProvisionSystem {
 public:
  virtual ~ProvisionSystem() = default;
  // The variable's text; absent when unset or not valid Unicode, present when empty.
  virtual std::optional<std::string> env(std::string_view name) = 0;
  // Whether a status query of `path` that follows links succeeds.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The whole file, or the operating system's error text.
  virtual Expected<std::string, std::string> read_file(const std::filesystem::path& path) = 0;
  // The default state directory (the command-line tool's).
  virtual Result<std::filesystem::path> state_dir() = 0;
  // The cache entry of `version` (without its leading "v") under `state_dir`. The binary it reads
  // goes into storage from `allocate` when one is given.
  virtual std::unique_ptr<RidivoCache> cache(const std::filesystem::path& state_dir, std::string_view version,
                                             BytesAllocator allocate) = 0;
  virtual std::unique_ptr<ReleaseSource> github(std::optional<std::string> token) = 0;
  virtual std::unique_ptr<ReleaseSource> release_dir(std::string dir) = 0;
  // The Sigstore trusted root that attestations are verified against.
  virtual std::string_view trusted_root() = 0;
};

}  // namespace zz
