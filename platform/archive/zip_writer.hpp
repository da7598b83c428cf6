// A zip archive built in memory whose bytes depend on nothing but the entries: every entry is
// deflated with fixed parameters (level 6, window bits 15, memLevel 8, default strategy, one stream,
// no flush), dated 1980-01-01 00:00:00, made by Unix, with no extra fields and no data descriptor.
// zlib 1.2.13 and 1.3.1 deflate alike with these parameters, so Debian 12 and 13 agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/expected.hpp"

namespace zz::archive {

struct ZipEntry {
  std::string name;     // UTF-8; the name flag is set when it holds a non-ASCII byte
  std::string data;     // released once compressed
  std::uint32_t mode;   // permission bits; the entry is a regular file
};

struct ZipFailure {
  std::optional<std::string> entry;  // the entry that could not be added; none when finishing failed
  std::string description;
};

struct ZipOptions {
  // Compressing threads of the writer's own (never a shared pool's, which may be the caller's).
  unsigned threads = 4;
  // Local headers that start past this offset are reached through zip64 end records; a parameter
  // so that tests reach it without writing 4 GiB.
  std::uint64_t offset_limit = 0xFFFFFFFFu;
};

// The archive of the entries in their order. An entry of 4 GiB or more is refused: the writer never
// writes zip64 sizes.
Expected<std::string, ZipFailure> write_zip(std::vector<ZipEntry> entries, ZipOptions options = {});

}  // namespace zz::archive
