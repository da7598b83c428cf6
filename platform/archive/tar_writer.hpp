// A GNU-format tar stream written into memory. Long names and link targets take the GNU long-name
// and long-link entries; the format has no sparse entries here, so holes are written as zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/archive/archive_handle.hpp"
#include "platform/archive/tar_blocks.hpp"
#include "platform/base/expected.hpp"

namespace zz::archive {

struct TarHeader {
  enum class Kind { File, Directory, Symlink };
  Kind kind = Kind::File;
  std::string name;
  std::string link_target;  // Symlink
  std::uint32_t mode = 0644;  // permission bits
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::uint64_t size = 0;  // File: the bytes that write_data must deliver
};

class TarWriter {
 public:
  // Where the archive's bytes go as they are made.
  using Sink = std::function<void(std::string_view)>;

  // Fails only when libarchive can't be set up (out of memory).
  static Expected<TarWriter, std::string> open();
  // The same, handing the bytes to `sink` as they are made; finish() then answers no blocks.
  static Expected<TarWriter, std::string> open_into(Sink sink);

  // The bytes a member takes in the archive (its headers, a long name or link entry, its data
  // padded to whole blocks), and those of the closing blocks: what a stream announces up front.
  static std::uint64_t member_length(TarHeader::Kind kind, std::size_t name_bytes, std::size_t target_bytes,
                                     std::uint64_t size);
  static constexpr std::uint64_t kClosingLength = 1024;

  TarWriter(TarWriter&&) noexcept = default;
  TarWriter& operator=(TarWriter&&) noexcept = default;

  // Starts a member; a file's bytes follow through write_data, then end_member.
  Expected<void, std::string> begin_member(const TarHeader& header);
  Expected<void, std::string> write_data(std::string_view bytes);
  // Refuses a file member that received other than its declared size: libarchive would pad or cut
  // it silently, and the archive would carry a member whose bytes are not the file's.
  Expected<void, std::string> end_member();
  // Writes the two closing zero blocks and answers the archive.
  Expected<TarBlocks, std::string> finish();

 private:
  TarWriter() = default;

  std::unique_ptr<TarBlocks> blocks_;
  std::unique_ptr<Sink> sink_;  // stable address: libarchive's callback holds it
  WriteHandle archive_;
  std::uint64_t expected_ = 0;
  std::uint64_t written_ = 0;
  bool in_member_ = false;
};

}  // namespace zz::archive
