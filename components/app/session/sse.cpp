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

// The first blank line at or after `from`. Line ends are found with memchr (output frames are tens
// of KiB of base64 between them), the last CR found kept for the search that follows.
std::optional<FrameEnd> find_frame_end(std::string_view text, std::size_t from) {
  const char* const base = text.data();
  const auto find = [&](char c, std::size_t at) -> std::size_t {
    if (at >= text.size()) return text.size();
    const void* hit = std::memchr(base + at, c, text.size() - at);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : text.size();
  };
  std::size_t next_cr = find('\r', from);
  for (std::size_t at = from;;) {
    if (next_cr < at) next_cr = find('\r', at);
    at = std::min(find('\n', at), next_cr);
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
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
  }
  return true;
}

// Text as UTF-8, each invalid sequence replaced; ASCII (every frame the daemon writes) as it is.
std::string lossy(std::string_view bytes) {
  if (all_ascii(bytes)) return std::string(bytes);
  return json::utf8_lossy_prefix(bytes, bytes.size());
}

std::optional<SseFrame> read_frame(std::string_view raw) {
  std::string normalised;
  std::string_view text = raw;
  if (raw.find('\r') != std::string_view::npos) text = normalised = normalise_line_ends(raw);
  std::optional<std::string> event;
  std::vector<std::string> data;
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
        event = lossy(value);
      } else if (name == "data") {
        data.push_back(lossy(value));
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (data.empty()) return std::nullopt;
  SseFrame frame{std::move(event).value_or(std::string{}), std::move(data.front())};
  for (std::size_t i = 1; i < data.size(); ++i) {
    frame.data.push_back('\n');
    frame.data += data[i];
  }
  return frame;
}

}  // namespace

Result<std::vector<SseFrame>> parse_sse(SseReader& reader, std::string_view chunk) {
  reader.buffer.append(chunk);
  std::vector<SseFrame> frames;
  std::size_t consumed = 0;
  const std::string_view all = reader.buffer;
  for (;;) {
    const std::string_view rest = all.substr(consumed);
    const std::size_t from = reader.scan_mark > kOverlap ? reader.scan_mark - kOverlap : 0;
    const auto end = find_frame_end(rest, from);
    if (!end) {
      reader.scan_mark = rest.size();
      break;
    }
    if (auto frame = read_frame(rest.substr(0, end->position))) frames.push_back(std::move(*frame));
    consumed += end->position + end->length;
    reader.scan_mark = 0;
  }
  // Frames are cut from the front in one erase per call rather than one per frame.
  reader.buffer.erase(0, consumed);
  if (reader.buffer.size() > kSseUndelimitedCeiling) {
    const std::size_t held = reader.buffer.size();
    reader.buffer = std::string();
    reader.scan_mark = 0;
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

}  // namespace zz::session
