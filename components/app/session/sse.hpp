// Server-sent events: the daemon streams an exec's output as text frames separated by blank lines.
// The body arrives in chunks that ignore frame boundaries, so a reader keeps the unfinished tail of
// one connection and cuts frames out of it as they complete.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "components/core/prelude/error.hpp"

namespace zz::session {

// A body that has not ended a frame within this many bytes is not an event stream: the daemon's
// largest frame is one 16 KiB pipe read in base64, about 24 KiB.
inline constexpr std::size_t kSseUndelimitedCeiling = 4 * 1024 * 1024;

struct SseFrame {
  std::string event;  // the last `event` line's value; empty when there was none
  std::string data;   // the `data` lines joined with "\n"
};

// One connection's reader; the next connection starts with a fresh one.
struct SseReader {
  std::string buffer;
  std::size_t scan_mark = 0;  // bytes already searched for a frame end without finding one
};

// The frames that `chunk` completes, in stream order; frames without a data line are left out.
// A frame ends at a blank line: a line end (CR LF, LF or CR) directly followed by another.
Result<std::vector<SseFrame>> parse_sse(SseReader& reader, std::string_view chunk);

}  // namespace zz::session
