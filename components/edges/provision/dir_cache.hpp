// The daemon cache on disk: S/ridivo/vV/ridivo and its record ridivo.verified.json. The cache is
// trusted because only its owner can write it, so that is checked on every use, and every file is
// reached through directory descriptors opened without following links.
#pragma once

#include <filesystem>
#include <string>

#include "components/core/prelude/provision_port.hpp"
#include "components/edges/provision/fd.hpp"

namespace zz::edges {

class DirRidivoCache final : public RidivoCache {
 public:
  DirRidivoCache(std::filesystem::path state_dir, std::string version, BytesAllocator allocate = {});

  std::string binary_path() const override { return (dir_ / "ridivo").string(); }
  std::string record_path() const override { return (dir_ / "ridivo.verified.json").string(); }
  CacheResult<CacheSnapshot> read() override;
  CacheResult<void> lock() override;
  CacheResult<void> discard() override;
  CacheResult<void> install_binary(std::span<const unsigned char> bytes) override;
  CacheResult<void> install_record(std::string_view text) override;

 private:
  // The version directory, opened (and with `create`, made) without following links and checked.
  CacheResult<UniqueFd> open_entry(bool create);
  // Writes a partial file next to `final_name` and renames it over it.
  CacheResult<void> publish(std::string_view final_name, std::span<const unsigned char> bytes, bool executable,
                            CacheStep write_step, CacheStep readback_step, CacheStep rename_step);

  std::filesystem::path state_dir_;
  std::string version_dir_;  // "v" and the version
  std::filesystem::path dir_;
  BytesAllocator allocate_;
  UniqueFd locked_;  // the version directory while its lock is held
};

}  // namespace zz::edges
