// A tar stream read from memory, member by member. Nothing is written to disk here: callers decide
// what a member may become, because a returned archive is untrusted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
  // The archive's next bytes as they arrive; empty at the end, an error when the source failed.
  using Pull = std::function<Expected<std::string, std::string>()>;

  // The bytes must outlive the reader.
  static Expected<TarReader, std::string> over(std::string_view bytes);
  // An archive read as it arrives: only the piece in use and the headers of the member being read
  // are held, however long the archive.
  static Expected<TarReader, std::string> pulling(Pull pull);

  TarReader(TarReader&&) noexcept = default;
  TarReader& operator=(TarReader&&) noexcept = default;

  // The next member's header, none at the end of the archive.
  Expected<std::optional<TarMember>, std::string> next();
  // The next run of the current member's bytes, none when the member is done. A stream that ends
  // before the header's size is a failure, never a short member.
  Expected<std::optional<DataRun>, std::string> read_run();
  // Takes whatever of the source is left after the archive's end; fails when the source does.
  Expected<void, std::string> drain();
  // The source failed (the archive stopped arriving), rather than the archive being unreadable.
  bool source_failed() const { return !source_->failure.empty(); }

  // The bytes the reader was handed, as far as they are still held: what a member's headers are
  // looked at in after the library has read them.
  struct Source {
    struct Piece {
      std::uint64_t offset = 0;
      std::string owned;
      std::string_view bytes;
    };
    Pull pull;
    std::deque<Piece> pieces;
    std::uint64_t delivered = 0;
    bool keep_all = false;  // while a header is read: its bytes are looked at once it is
    std::string failure;

    // The bytes [at, at + n) if they are all held: in place when one piece holds them, else
    // gathered into `scratch`.
    std::optional<std::string_view> view(std::uint64_t at, std::uint64_t n, std::string& scratch) const;
    // Lets go of all but the last two pieces (the library may still read from the last).
    void trim();
  };

 private:
  TarReader() = default;
  bool name_has_nul(std::uint64_t at) const;

  std::unique_ptr<Source> source_;  // stable address: the library's callback holds it
  ReadHandle archive_;
};

}  // namespace zz::archive
