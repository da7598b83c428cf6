// A zip archive built in memory whose bytes depend on nothing but the entries: every entry is
// deflated with fixed parameters (level 6, window bits 15, memLevel 8, default strategy, one stream,
// no flush), dated 1980-01-01 00:00:00, made by Unix, with no extra fields and no data descriptor.
// zlib 1.2.13 and 1.3.1 deflate alike with these parameters, so Debian 12 and 13 agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.hpp"

namespace zz::archive {

// Fills `buffer` with the next bytes of an entry's content: how many, 0 at its end, or the failure's
// whole message.
using ChunkReader = std::function<Expected<std::size_t, std::string>(char* buffer, std::size_t capacity)>;

struct ZipEntry {
  std::string name;     // UTF-8; the name flag is set when it holds a non-ASCII byte
  std::string data;     // the content unless `open` is set; released once compressed
  std::uint32_t mode;   // permission bits; the entry is a regular file
  // A content read while the archive is written instead of `data`: `size` bytes from the reader
  // `open` makes. Opened and read once, in entry order.
  std::uint64_t size = 0;
  std::function<Expected<ChunkReader, std::string>()> open{};
};

struct ZipFailure {
  std::optional<std::string> entry;  // the entry that could not be added; none when finishing failed
  std::string description;
  bool reading = false;  // the entry's reader failed, and `description` is its whole message
};

struct ZipOptions {
  // Entries compressed at once. Helpers come from `spawn` when given (a blocking pool that starts a
  // thread for a job rather than queue it behind the caller), else they are the writer's own.
  unsigned threads = 4;
  std::function<void(std::function<void()>)> spawn{};
  // Every entry's content in entry order, on the calling thread, as it is read: once with an empty
  // chunk as the entry begins, then chunk by chunk.
  std::function<void(std::size_t entry, std::string_view chunk)> content{};
  // Content read but not yet compressed, plus compressed bytes waiting for the entries before them,
  // stays under about this much; the entry being written goes straight into the archive.
  std::uint64_t ahead_bytes = std::uint64_t{32} << 20;
  // Local headers that start past this offset are reached through zip64 end records; a parameter
  // so that tests reach it without writing 4 GiB.
  std::uint64_t offset_limit = 0xFFFFFFFFu;
};

// The archive of the entries in their order, each read once and compressed while later ones are read.
// An entry of 4 GiB or more is refused: the writer never writes zip64 sizes.
Expected<std::string, ZipFailure> write_zip(std::vector<ZipEntry> entries, ZipOptions options = {});

}  // namespace zz::archive
