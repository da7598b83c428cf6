// Opening the name registry shared with the command-line tool, and the clock its records are
// stamped with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "components/core/prelude/name_store.hpp"

namespace zz {

// The store in `<state_dir>/names`, or, without a state directory, in the default one; when that
// cannot be resolved the store is unavailable and every operation but `directory` says why.
std::shared_ptr<NameStore> open_name_store(std::optional<std::filesystem::path> state_dir);

// Whole seconds since the epoch, from the wall clock.
std::uint64_t unix_seconds_now();

}  // namespace zz
