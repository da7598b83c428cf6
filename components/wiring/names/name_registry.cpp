/*
 * Opens the directory-backed name store, at a given state directory or at the default one, and
 * reads the wall clock as whole Unix seconds for stamping records.
 */
#include "components/wiring/names/name_registry.hpp"

#include "components/edges/adapters/runtime_clock.hpp"
#include "components/edges/names/dir_name_store.hpp"

namespace zz {

std::shared_ptr<NameStore> open_name_store(std::optional<std::filesystem::path> state_dir) {
  if (state_dir) return std::make_shared<names::DirNameStore>(names::DirNameStore::at_state_dir(*state_dir));
  return std::make_shared<names::DirNameStore>(names::DirNameStore::in_default_state_dir());
}

std::uint64_t unix_seconds_now() {
  return static_cast<std::uint64_t>(adapters::unix_time_of(std::chrono::system_clock::now()).secs);
}

}  // namespace zz
