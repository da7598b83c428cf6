// Scripted event-stream connections for the session's tests: each connection a status and the
// pieces of its body, and the daemon's frames written as it writes them.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/app/session/exec_stream.hpp"
#include "fake_daemon.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"

namespace zz::session::testing {

// A body handing out its pieces in order, then the end; a piece "!drop" is a broken connection.
// A piece larger than a read's room is handed out over several reads.
class ScriptedBody final : public ChunkStream {
 public:
  explicit ScriptedBody(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) co_return std::size_t{0};
    std::string& piece = pieces_.front();
    if (piece == "!drop") {
      pieces_.pop_front();
      co_return fail(Error(ErrorKind::Retryable, WireKind::Transport, "connection reset"));
    }
    const std::size_t n = std::min(piece.size(), into.size());
    std::memcpy(into.data(), piece.data(), n);
    piece.erase(0, n);
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
};

// One scripted answer per connection, in order: a status with body pieces.
struct Connection {
  std::uint16_t status = 200;
  std::vector<std::string> pieces;
};

inline std::string output_frame(const char* side, std::uint64_t offset, std::string_view bytes) {
  return codec::cat("event: output\ndata: {\"stream\":\"", side, "\",\"offset\":", offset, ",\"output\":\"",
                    codec::base64_encode(bytes), "\"}\n\n");
}
inline std::string gap_frame(std::uint64_t from, std::uint64_t to) {
  return codec::cat("event: gap\ndata: {\"from\":", from, ",\"to\":", to, "}\n\n");
}
inline std::string exit_frame(std::string_view body) { return codec::cat("event: exit\ndata: ", body, "\n\n"); }
inline const std::string kExit0 = exit_frame(R"({"exit_code":0,"signal":null,"truncated":false,"writers_may_be_alive":false,"offset":9})");

inline Rig rig_serving(std::vector<Connection> script) {
  auto queue = std::make_shared<std::deque<Connection>>(script.begin(), script.end());
  auto mutex = std::make_shared<std::mutex>();
  Rig rig;
  rig.transport = std::make_shared<FakeTransport>([queue, mutex](const DaemonRequest&) -> Result<DaemonResponse> {
    std::lock_guard lock(*mutex);
    if (queue->empty()) return fail(Error(ErrorKind::Retryable, WireKind::Transport, "refused"));
    Connection c = std::move(queue->front());
    queue->pop_front();
    if (c.status != 200) return DaemonResponse{c.status, {}, "{\"error\":\"x\"}", nullptr};
    return DaemonResponse{200, {}, "", std::make_shared<ScriptedBody>(std::move(c.pieces))};
  });
  return rig;
}

}  // namespace zz::session::testing
