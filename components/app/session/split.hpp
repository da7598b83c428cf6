// One exec's output split into its two sides: a task reads the event stream and routes each chunk
// to the channel of its side, applies the caller's gap policy, and ends both sides together. Each
// side's reader takes what has gathered for it in one hand-over, which the task makes before it
// waits for the daemon or for room on either side.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/exec_stream.hpp"
#include "platform/runtime/batch_channel.hpp"

namespace zz::session {

// What an evicted byte range does: fail both sides, or be recorded and skipped.
enum class GapPolicy : std::uint8_t { Error, Event };

// One range the daemon could not replay, and the side of the first chunk after it (none when no
// output followed).
struct OutputGap {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<OutputSide> stream;
};

// Shared by the task, which appends, and whoever shows the gaps, which copies.
class GapList {
 public:
  void append(std::vector<OutputGap> gaps);
  std::vector<OutputGap> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<OutputGap> gaps_;
};

// One side's item: a chunk of its bytes (in base64 still when the stream's settings leave output
// encoded, which the stream has checked to decode), or the failure that ended both sides.
using SideItem = Result<OutputEvent>;
using SideChannel = rt::BatchChannel<SideItem>;

// A side's channel, bounded by `kOutputReadAhead`.
std::pair<SideChannel::Sender, SideChannel::Receiver> make_side_channel();

// The task's body: runs until the exit event, the end of the stream, a failure (delivered to both
// sides), a gap under the error policy, or a side whose reader is gone; then both sides end.
boost::asio::awaitable<void> split_exec_output(ExecRef exec, ExecStreamSettings settings, SideChannel::Sender out,
                                               SideChannel::Sender err, std::shared_ptr<GapList> gaps,
                                               GapPolicy policy);

}  // namespace zz::session
