#include "components/app/session/sse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::session {
namespace {

// A line end that begins at `at` may still grow (a CR whose LF has not arrived) only at the very
// end of the buffer; the search restarts this far back so that it is found once it completes.
constexpr std::size_t kOverlap = 3;

// The length of the line end that begins at `at`: 0 for none; nullopt when a final CR cannot yet
// tell whether an LF belongs to it.
std::optional<std::size_t> line_end_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  if (at + 1 == text.size()) return std::nullopt;
  return text[at + 1] == '\n' ? 2 : 1;
}

struct FrameEnd {
  std::size_t position;  // where the frame's bytes stop
  std::size_t length;    // the blank line's bytes (both line ends)
};

std::size_t find_byte(std::string_view text, char c, std::size_t at) {
  if (at >= text.size()) return text.size();
  const void* hit = std::memchr(text.data() + at, c, text.size() - at);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
}

// The first blank line at or after `from`. Line ends are found with memchr (output frames are tens
// of KiB of base64 between them). `next_cr` is the first CR at or after some position not past
// `from` (the text's size for none), kept from one search to the next so that a stream without
// CRs is searched for them once per chunk, not once per frame.
std::optional<FrameEnd> find_frame_end(std::string_view text, std::size_t from, std::size_t& next_cr) {
  for (std::size_t at = from;;) {
    if (next_cr < at) next_cr = find_byte(text, '\r', at);
    at = std::min(find_byte(text, '\n', at), next_cr);
    if (at >= text.size()) return std::nullopt;
    const auto first = line_end_at(text, at);
    if (!first) return std::nullopt;
    const auto second = line_end_at(text, at + *first);
    if (!second) {
      // Another line end begins but its length is not known yet: a lone final CR already ends
      // the frame (a following LF is an empty line of the next frame, which is harmless).
      if (at + *first < text.size()) return FrameEnd{at, *first + 1};
      return std::nullopt;
    }
    if (*second > 0) return FrameEnd{at, *first + *second};
    at += *first;
  }
}

std::string normalise_line_ends(std::string_view frame) {
  std::string out;
  out.reserve(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] != '\r') {
      out.push_back(frame[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < frame.size() && frame[i + 1] == '\n') ++i;
  }
  return out;
}

bool all_ascii(std::string_view bytes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, bytes.data() + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & kHigh) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
  }
  return true;
}

// Text as UTF-8, each invalid sequence replaced; ASCII (every frame the daemon writes) as it is.
std::string_view lossy(std::string_view bytes, std::deque<std::string>& rewritten) {
  if (all_ascii(bytes)) return bytes;
  return rewritten.emplace_back(json::utf8_lossy_prefix(bytes, bytes.size()));
}

// The frame's fields, as views of `raw` where its lines need no rewriting.
std::optional<SseFrame> read_frame(std::string_view raw, bool has_cr, std::deque<std::string>& rewritten) {
  const std::string_view text = has_cr ? std::string_view(rewritten.emplace_back(normalise_line_ends(raw))) : raw;
  std::optional<std::string_view> event;
  std::optional<std::string_view> data;
  std::string* joined = nullptr;
  std::string_view rest = text;
  for (;;) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.front() != ':') {
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "event") {
        event = lossy(value, rewritten);
      } else if (name == "data") {
        const std::string_view line_data = lossy(value, rewritten);
        if (!data) {
          data = line_data;
        } else {
          if (!joined) joined = &rewritten.emplace_back(*data);
          joined->push_back('\n');
          joined->append(line_data);
        }
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (!data) return std::nullopt;
  return SseFrame{event.value_or(std::string_view{}), joined ? std::string_view(*joined) : *data};
}

}  // namespace

SseReader::SseReader() = default;
SseReader::SseReader(SseReader&&) noexcept = default;
SseReader& SseReader::operator=(SseReader&&) noexcept = default;
SseReader::~SseReader() = default;

std::span<char> SseReader::room(std::size_t at_least) {
  rewritten_.clear();
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ - end_ < at_least) {
    // The unfinished frame moves to the front; the storage grows only when that is not enough.
    // Fresh storage is left uninitialised: every byte of it is written before it is read.
    const std::size_t held = end_ - begin_;
    if (held + at_least > capacity_) {
      const std::size_t capacity = std::max(capacity_ * 2, held + at_least);
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (held > 0) std::memcpy(grown.get(), storage_.get() + begin_, held);
      storage_ = std::move(grown);
      capacity_ = capacity;
    } else if (held > 0) {
      std::memmove(storage_.get(), storage_.get() + begin_, held);
    }
    begin_ = 0;
    end_ = held;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

std::string_view SseReader::pending() const { return {storage_.get() + begin_, end_ - begin_}; }

Result<std::vector<SseFrame>> parse_sse_received(SseReader& reader, std::size_t received) {
  reader.end_ += received;
  std::vector<SseFrame> frames;
  const std::string_view all(reader.storage_.get(), reader.end_);
  std::size_t next_cr = find_byte(all, '\r', reader.begin_);
  for (;;) {
    if (next_cr < reader.begin_) next_cr = find_byte(all, '\r', reader.begin_);
    const std::size_t frame_cr = next_cr;  // the first CR of what may be the next frame
    const std::size_t searched = reader.scan_mark_ > kOverlap ? reader.scan_mark_ - kOverlap : 0;
    const auto end = find_frame_end(all, reader.begin_ + searched, next_cr);
    if (!end) {
      reader.scan_mark_ = reader.end_ - reader.begin_;
      break;
    }
    const std::string_view raw = all.substr(reader.begin_, end->position - reader.begin_);
    if (auto frame = read_frame(raw, frame_cr < end->position, reader.rewritten_)) frames.push_back(*frame);
    reader.begin_ = end->position + end->length;
    reader.scan_mark_ = 0;
  }
  if (reader.end_ - reader.begin_ > kSseUndelimitedCeiling) {
    const std::size_t held = reader.end_ - reader.begin_;
    reader = SseReader();
    return fail(ErrorKind::Protocol,
                codec::cat("the event stream sent ", held, " bytes with no frame terminator, over the ",
                           kSseUndelimitedCeiling,
                           "-byte ceiling on undelimited data. The daemon's largest frame is one 16 KiB pipe read "
                           "base64-encoded, about 24 KiB, so a residue this size means the response body is not "
                           "server-sent events — most often a proxy answering with an error page instead of the "
                           "stream."));
  }
  return frames;
}

Result<std::vector<SseFrame>> parse_sse(SseReader& reader, std::string_view chunk) {
  const std::span<char> room = reader.room(chunk.size());
  if (!chunk.empty()) std::memcpy(room.data(), chunk.data(), chunk.size());
  return parse_sse_received(reader, chunk.size());
}

}  // namespace zz::session
