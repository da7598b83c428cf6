// Owning handles over libarchive's reader and writer objects: each frees its archive exactly once,
// on every path, so a failed append or a half-read member leaks nothing.
#pragma once

#include "platform/archive/libarchive_api.hpp"

#include <memory>
#include <string>

namespace zz::archive {

struct ArchiveReadFree {
  void operator()(struct archive* a) const noexcept { loaded_libarchive().read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(struct archive* a) const noexcept { loaded_libarchive().write_free(a); }
};
struct ArchiveEntryFree {
  void operator()(struct archive_entry* e) const noexcept { loaded_libarchive().entry_free(e); }
};

using ReadHandle = std::unique_ptr<struct archive, ArchiveReadFree>;
using WriteHandle = std::unique_ptr<struct archive, ArchiveWriteFree>;
using EntryHandle = std::unique_ptr<struct archive_entry, ArchiveEntryFree>;

// libarchive's description of its last failure, or a placeholder when it left none.
inline std::string archive_failure(struct archive* a) {
  const char* s = loaded_libarchive().error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

}  // namespace zz::archive
