// Server-sent events: the daemon streams an exec's output as text frames separated by blank lines.
// The body arrives in chunks that ignore frame boundaries, so a reader keeps the unfinished tail of
// one connection and cuts frames out of it as they complete.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/error.hpp"

namespace zz::session {

// A body that has not ended a frame within this many bytes is not an event stream: the daemon's
// largest frame is one 16 KiB pipe read in base64, about 24 KiB.
inline constexpr std::size_t kSseUndelimitedCeiling = 4 * 1024 * 1024;

// A frame as the reader cut it: views into the reader, valid until it is next given bytes.
struct SseFrame {
  std::string_view event;  // the last `event` line's value; empty when there was none
  std::string_view data;   // the `data` lines joined with "\n"
};

// One connection's reader; the next connection starts with a fresh one. The body is read straight
// into the reader's storage, which is reused from chunk to chunk: a frame's bytes are not copied
// on their way to whoever reads the frame, unless its lines must be rewritten.
class SseReader {
 public:
  SseReader();
  SseReader(SseReader&&) noexcept;
  SseReader& operator=(SseReader&&) noexcept;
  ~SseReader();

  // Room for at least `at_least` more bytes after those not yet cut into frames; write into it,
  // then hand the count to parse_sse_received. Frames cut earlier are invalid from here on.
  std::span<char> room(std::size_t at_least);
  // The bytes received and not yet part of a frame.
  std::string_view pending() const;
  // The storage the frames cut last are views into, when `text` lies in it: a holder keeps it from
  // being written again, so that a frame's bytes may outlive the next read without a copy. Null
  // for text elsewhere (a frame whose lines were rewritten).
  std::shared_ptr<const char[]> holder_of(std::string_view text) const;

  // A line of the frame under way, as offsets from its first byte: [start, end), the line end after.
  struct Line {
    std::size_t start;
    std::size_t end;
  };

 private:
  friend Result<std::vector<SseFrame>> parse_sse_received(SseReader& reader, std::size_t received);
  std::shared_ptr<char[]> storage_;
  struct Block {
    std::shared_ptr<char[]> storage;
    std::size_t capacity = 0;
  };
  std::vector<Block> spares_;  // storage that holders kept, taken up again once they let it go
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;      // the first byte not yet part of a frame
  std::size_t end_ = 0;        // one past the last byte received
  std::size_t scan_mark_ = 0;   // bytes from begin_ already searched for line ends
  std::size_t line_start_ = 0;  // where the line under way starts, from begin_
  std::vector<Line> lines_;     // the frame's lines before it
  bool non_ascii_ = false;      // a byte of the frame, up to scan_mark_, is not ASCII
  std::deque<std::string> rewritten_;  // the frames' texts that could not be views of the storage
};

// The frames that the `received` bytes written into `reader.room()` complete, in stream order;
// frames without a data line are left out. A frame ends at a blank line: a line end (CR LF, LF or
// CR) directly followed by another.
Result<std::vector<SseFrame>> parse_sse_received(SseReader& reader, std::size_t received);

// The same for bytes held elsewhere, copied in first.
Result<std::vector<SseFrame>> parse_sse(SseReader& reader, std::string_view chunk);

}  // namespace zz::session
