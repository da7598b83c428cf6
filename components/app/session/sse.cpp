#include "components/app/session/sse.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/codec/line_scan.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::session {
namespace {

// Blocks kept for taking up again: enough for the output a reader may hold ahead, in base64.
constexpr std::size_t kSpareBlocks = 4;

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

// Text as UTF-8, each invalid sequence replaced. Only frames with a byte outside ASCII come here:
// the daemon writes none.
std::string_view lossy(std::string_view bytes, std::deque<std::string>& rewritten) {
  if (all_ascii(bytes)) return bytes;
  return rewritten.emplace_back(json::utf8_lossy_prefix(bytes, bytes.size()));
}

// The frame's fields, from its lines (offsets from `frame`), as views of the storage unless a
// value must be rewritten.
std::optional<SseFrame> read_frame(const char* frame, const std::vector<SseReader::Line>& lines, bool non_ascii,
                                   std::deque<std::string>& rewritten) {
  std::optional<std::string_view> event;
  std::optional<std::string_view> data;
  std::string* joined = nullptr;
  for (const SseReader::Line& at : lines) {
    const std::string_view line(frame + at.start, at.end - at.start);
    if (line.empty() || line.front() == ':') continue;
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (non_ascii) value = lossy(value, rewritten);
    if (name == "event") {
      event = value;
    } else if (name == "data") {
      if (!data) {
        data = value;
      } else {
        if (!joined) joined = &rewritten.emplace_back(*data);
        joined->push_back('\n');
        joined->append(value);
      }
    }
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
  if (storage_ && storage_.use_count() > 1) {
    // A holder still reads the storage: what follows goes into a block nobody holds any more, so
    // that a few blocks take turns while the holders keep up.
    const std::size_t held = end_ - begin_;
    Block next;
    for (Block& spare : spares_) {
      if (spare.storage.use_count() == 1 && spare.capacity >= held + at_least) {
        next = std::move(spare);
        spare = Block{};
        break;
      }
    }
    if (!next.storage) {
      next.capacity = std::max(capacity_, held + at_least);
      next.storage = std::make_shared_for_overwrite<char[]>(next.capacity);
    }
    if (held > 0) std::memcpy(next.storage.get(), storage_.get() + begin_, held);
    std::erase_if(spares_, [](const Block& b) { return !b.storage; });
    if (spares_.size() < kSpareBlocks) spares_.push_back(Block{std::move(storage_), capacity_});
    storage_ = std::move(next.storage);
    capacity_ = next.capacity;
    begin_ = 0;
    end_ = held;
  }
  // The storage written from here on may have been let go a moment ago by a holder on another
  // thread: its reads come before these writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ - end_ < at_least) {
    // The unfinished frame moves to the front; the storage grows only when that is not enough.
    // Fresh storage is left uninitialised: every byte of it is written before it is read.
    const std::size_t held = end_ - begin_;
    if (held + at_least > capacity_) {
      const std::size_t capacity = std::max(capacity_ * 2, held + at_least);
      std::shared_ptr<char[]> grown = std::make_shared_for_overwrite<char[]>(capacity);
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

std::shared_ptr<const char[]> SseReader::holder_of(std::string_view text) const {
  const char* base = storage_.get();
  if (base == nullptr || text.data() < base || text.data() + text.size() > base + end_) return nullptr;
  return storage_;
}

Result<std::vector<SseFrame>> parse_sse_received(SseReader& reader, std::size_t received) {
  reader.end_ += received;
  std::vector<SseFrame> frames;
  // Each byte is looked at once: the search goes on from where the last one stopped, line by line,
  // and the lines of the frame under way are kept, so that a finished frame is read without another
  // search. A frame ends at a line end that comes straight after another.
  for (;;) {
    const char* const base = reader.storage_.get();
    const std::string_view all(base, reader.end_);
    const std::size_t at = codec::find_line_end(all, reader.begin_ + reader.scan_mark_, reader.non_ascii_);
    if (at == reader.end_) {
      reader.scan_mark_ = reader.end_ - reader.begin_;
      break;
    }
    const std::size_t line_start = reader.begin_ + reader.line_start_;
    const bool blank = at == line_start && !reader.lines_.empty();
    std::size_t length = 1;
    if (base[at] == '\r') {
      if (at + 1 < reader.end_) {
        length = base[at + 1] == '\n' ? 2 : 1;
      } else if (!blank) {
        // A CR that ends the received bytes: its LF may still come, so the line is taken up again
        // from here. On a blank line it does not matter: that CR ends the frame, and an LF after
        // it is an empty line of the next one, which is harmless.
        reader.scan_mark_ = at - reader.begin_;
        break;
      }
    }
    if (blank) {
      if (auto frame = read_frame(base + reader.begin_, reader.lines_, reader.non_ascii_, reader.rewritten_)) {
        frames.push_back(*frame);
      }
      reader.begin_ = at + length;
      reader.lines_.clear();
      reader.line_start_ = 0;
      reader.scan_mark_ = 0;
      reader.non_ascii_ = false;
      continue;
    }
    reader.lines_.push_back({reader.line_start_, at - reader.begin_});
    reader.line_start_ = at + length - reader.begin_;
    reader.scan_mark_ = reader.line_start_;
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
