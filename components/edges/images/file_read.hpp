// Reading one file whole through the descriptor that was checked to be a regular file, so that a
// name swapped for a symlink or a FIFO after it was looked at is neither followed nor blocked on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "components/core/prelude/build_inputs.hpp"
#include "platform/base/expected.hpp"

namespace zz::images {

// The operating system's description of an errno value.
std::string os_error_text(int err);

struct FileReadFailure {
  int err = 0;               // errno, or 0 when the failure is ours
  std::string description;   // what is shown after "could not read {}: "
  bool over_limit = false;   // the content grew past `limit` while read
};

// The whole file, opened without following a final symlink and without blocking. At most `limit`
// bytes are taken; more is a failure with `over_limit` set.
Expected<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// The file opened the same way, read in chunks when the artifact is packed: exactly `size` bytes (the
// size the walk saw), else the refusal "could not read {path}: ..." (as does any read failure).
Result<ContentReader> open_context_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace zz::images
