// An in-memory provisioning system: environment, files, one cache entry and a scripted release.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/core/prelude/provision_port.hpp"
#include "platform/sigstore/verify.hpp"

namespace zz::testing {

// A minimal little-endian ELF header of the given machine.
inline std::string elf(unsigned machine, std::string tail = "payload") {
  // Builds 20 bytes: the magic, byte 5 set to 1 for little-endian data, and the machine split low
  // byte first into bytes 18 and 19. Bits above 0xffff are lost, and the tail follows the header.
  std::string b(20, '\0');
  b[0] = 0x7f;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[5] = 1;
  b[18] = static_cast<char>(machine & 0xff);
  b[19] = static_cast<char>(machine >> 8);
  return b + tail;
}

// Canned answers for every ReleaseSource call. The defaults fail both downloads and report no
// attestation, so a test sets only what its path reaches. calls is mutable because the source's
// const methods increment it.
struct ScriptedRelease {
  ReleaseFile asset = unexpected(std::string("GET https://github.com/...: HTTP 404"));
  ReleaseFile sums = unexpected(std::string("GET https://github.com/.../SHA256SUMS: HTTP 404"));
  AttestationLookup lookup = AttestationLookup::not_published("nothing");
  mutable int calls = 0;
};

// Each method counts the call and returns the matching ScriptedRelease field whatever its
// arguments. The shared_ptr lets the test script and inspect the release after the source exists.
class ScriptedSource final : public ReleaseSource {
 public:
  explicit ScriptedSource(std::shared_ptr<ScriptedRelease> r) : r_(std::move(r)) {}
  ReleaseFile asset(std::string_view, std::string_view) const override {
    ++r_->calls;
    return r_->asset;
  }
  ReleaseFile checksums(std::string_view) const override {
    ++r_->calls;
    return r_->sums;
  }
  AttestationLookup attestation(std::string_view, std::string_view) const override {
    ++r_->calls;
    return r_->lookup;
  }

 private:
  std::shared_ptr<ScriptedRelease> r_;
};

// The single cache entry, shared by the test and every MemoryCache, so lock, discard and install
// effects stay visible afterwards. created_for holds the arguments of the last cache() call.
struct MemoryEntry {
  std::optional<CachedFile> binary;
  std::optional<CachedFile> record;
  std::optional<CacheFailure> read_failure;
  std::optional<CacheFailure> install_failure;
  bool locked = false;
  int discards = 0;
  std::string created_for;  // "state_dir|version"
};

class MemoryCache final : public RidivoCache {
 public:
  explicit MemoryCache(std::shared_ptr<MemoryEntry> e) : e_(std::move(e)) {}
  std::string binary_path() const override { return "/state/ridivo/v1/ridivo"; }
  std::string record_path() const override { return "/state/ridivo/v1/ridivo.verified.json"; }
  // A stored record enters the snapshot only when the snapshot's binary is not Absent, so a record
  // without a binary is never reported.
  CacheResult<CacheSnapshot> read() override {
    if (e_->read_failure) return unexpected(*e_->read_failure);
    CacheSnapshot s;
    if (e_->binary) s.binary = *e_->binary;
    if (e_->record && s.binary.state != CachedFile::State::Absent) s.record = *e_->record;
    return s;
  }
  CacheResult<void> lock() override {
    e_->locked = true;
    return {};
  }
  // Counts discards and empties both files. The count tells a discarded entry apart from one that
  // was simply overwritten.
  CacheResult<void> discard() override {
    ++e_->discards;
    e_->binary.reset();
    e_->record.reset();
    return {};
  }
  // The scripted failure returns before anything is stored, so on that path the entry keeps
  // whatever binary it had.
  CacheResult<void> install_binary(std::span<const unsigned char> bytes) override {
    if (e_->install_failure) return unexpected(*e_->install_failure);
    e_->binary = CachedFile{CachedFile::State::Regular, Bytes(std::string(bytes.begin(), bytes.end()))};
    return {};
  }
  CacheResult<void> install_record(std::string_view text) override {
    e_->record = CachedFile{CachedFile::State::Regular, Bytes(std::string(text))};
    return {};
  }

 private:
  std::shared_ptr<MemoryEntry> e_;
};

class FakeSystem final : public ProvisionSystem {
 public:
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> files;     // readable files
  std::map<std::string, std::string> unreadable;  // exist, but reading fails with this text
  std::shared_ptr<MemoryEntry> entry = std::make_shared<MemoryEntry>();
  std::shared_ptr<ScriptedRelease> release = std::make_shared<ScriptedRelease>();
  std::string root = std::string(sigstore::embedded_public_good_root());
  std::vector<std::string> sources;  // "github:<token or ->" or "dir:<dir>"
  std::optional<std::string> state_dir_failure;

  std::optional<std::string> env(std::string_view name) override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  bool exists(const std::filesystem::path& p) override { return files.count(p.string()) || unreadable.count(p.string()); }
  // A path in unreadable fails with its text. A path in neither map makes files.at throw
  // std::out_of_range, so every path the code reads must be registered.
  Expected<std::string, std::string> read_file(const std::filesystem::path& p) override {
    if (auto it = unreadable.find(p.string()); it != unreadable.end()) return unexpected(it->second);
    return files.at(p.string());
  }
  // Answers one fixed directory, unless state_dir_failure is set; then it fails as Precondition
  // with that text.
  Result<std::filesystem::path> state_dir() override {
    if (state_dir_failure) return fail(ErrorKind::Precondition, *state_dir_failure);
    return std::filesystem::path("/home/me/.kestrun/runs");
  }
  // Records "dir|version" and hands back a MemoryCache on the shared entry; the allocator is
  // ignored.
  std::unique_ptr<RidivoCache> cache(const std::filesystem::path& dir, std::string_view version,
                                     BytesAllocator) override {
    entry->created_for = dir.string() + "|" + std::string(version);
    return std::make_unique<MemoryCache>(entry);
  }
  // Both factories log their choice in sources, with github:- when no token is given. Both return
  // a source on the same ScriptedRelease, so the answers do not depend on which source was picked.
  std::unique_ptr<ReleaseSource> github(std::optional<std::string> token) override {
    sources.push_back("github:" + token.value_or("-"));
    return std::make_unique<ScriptedSource>(release);
  }
  std::unique_ptr<ReleaseSource> release_dir(std::string dir) override {
    sources.push_back("dir:" + dir);
    return std::make_unique<ScriptedSource>(release);
  }
  std::string_view trusted_root() override { return root; }
};

}  // namespace zz::testing
