// Name records as files `<names dir>/<name>.json`, shared with the command-line tool. Each write
// goes to a private temporary file that is renamed into place, so a reader never sees a record
// half written; reads refuse links and files over 1 MiB.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "components/core/prelude/name_store.hpp"

namespace zz::names {

class DirNameStore final : public NameStore {
 public:
  // The store of the default state directory, or an unavailable one that fails every operation
  // with the reason the directory could not be found.
  static DirNameStore in_default_state_dir();
  static DirNameStore at_state_dir(const std::filesystem::path& state_dir);

  Result<std::optional<NameRecord>> read(std::string_view name) override;
  Status create(const NameRecord& record) override;
  Result<bool> remove(std::string_view name) override;
  Result<std::vector<NameRecord>> list() override;
  std::string directory() const override;
  Result<std::vector<std::string>> release_by_vm(std::string_view zizorir_id) override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Status check_available() const;

  std::filesystem::path dir_;
  std::optional<std::string> unavailable_;
};

// <state dir>/names
std::filesystem::path names_dir(const std::filesystem::path& state_dir);
// <names dir>/<name>.json
std::filesystem::path name_record_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace zz::names
