// A tar stream read from memory, member by member. Nothing is written to disk here: callers decide
// what a member may become, because a returned archive is untrusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archive/archive_handle.hpp"
#include "platform/base/expected.hpp"

namespace zz::archive {

struct TarMember {
  enum class Kind { Regular, Directory, Symlink, HardLink, Other };
  Kind kind = Kind::Other;
  std::string path;         // as the archive names it, long-name and extended headers applied
  std::string link_target;  // Symlink and HardLink
  std::uint32_t mode = 0;   // permission bits as the header gives them (callers mask them)
  std::int64_t mtime = 0;
  std::uint64_t size = 0;   // as the header gives it
  // The archive's name for the member holds a NUL byte, where `path` was cut short: the name is
  // not the one the archive meant, and another member's may be.
  bool path_has_nul = false;
};

// One run of a member's bytes; bytes between runs (and after the last, up to the size) are holes.
struct DataRun {
  std::uint64_t offset = 0;
  std::string_view bytes;
};

class TarReader {
 public:
  // The bytes must outlive the reader.
  static Expected<TarReader, std::string> over(std::string_view bytes);

  TarReader(TarReader&&) noexcept = default;
  TarReader& operator=(TarReader&&) noexcept = default;

  // The next member's header, none at the end of the archive.
  Expected<std::optional<TarMember>, std::string> next();
  // The next run of the current member's bytes, none when the member is done. A stream that ends
  // before the header's size is a failure, never a short member.
  Expected<std::optional<DataRun>, std::string> read_run();

 private:
  TarReader() = default;
  ReadHandle archive_;
  std::string_view bytes_;
};

}  // namespace zz::archive
