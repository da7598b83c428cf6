// Owning handles over libarchive's reader and writer objects: each frees its archive exactly once,
// on every path, so a failed append or a half-read member leaks nothing.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace zz::archive {

struct ArchiveReadFree {
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
struct ArchiveEntryFree {
  void operator()(struct archive_entry* e) const noexcept { archive_entry_free(e); }
};

using ReadHandle = std::unique_ptr<struct archive, ArchiveReadFree>;
using WriteHandle = std::unique_ptr<struct archive, ArchiveWriteFree>;
using EntryHandle = std::unique_ptr<struct archive_entry, ArchiveEntryFree>;

// libarchive's description of its last failure, or a placeholder when it left none.
inline std::string archive_failure(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

}  // namespace zz::archive
