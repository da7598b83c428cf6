#include "components/app/session/split.hpp"

#include <utility>

#include "platform/codec/text.hpp"
#include "platform/runtime/task.hpp"

namespace zz::session {
namespace asio = boost::asio;
namespace {

std::vector<OutputGap> sided(std::vector<GapEvent>& pending, std::optional<OutputSide> side) {
  std::vector<OutputGap> out;
  out.reserve(pending.size());
  for (const auto& gap : pending) out.push_back(OutputGap{gap.from, gap.to, side});
  pending.clear();
  return out;
}

// The same failure for the other side: rebuilt from its wire kind when it has one, with no cause.
Error second_copy(const Error& failure) {
  if (failure.wire_kind) return error_from_wire_kind(*failure.wire_kind, failure.message);
  return Error(failure.kind, failure.message);
}

// Queues `item` and hands it over at once: nothing follows it on this side.
asio::awaitable<void> send_last(SideChannel::Sender& side, SideItem item) {
  auto sending = side.send(std::move(item));
  co_await std::move(sending);
  side.flush();
}

asio::awaitable<void> send_to(SideChannel::Sender side, SideItem item) {
  auto sending = send_last(side, std::move(item));
  co_await std::move(sending);
}

// Delivers one failure to both sides at once, so that a full side does not hold it back from the
// other; a side whose reader is gone is skipped.
asio::awaitable<void> join_halves(Error failure, SideChannel::Sender& out, SideChannel::Sender& err) {
  Error copy = second_copy(failure);
  auto other = rt::spawn(send_to(err, fail(std::move(copy))));
  auto sending = send_last(out, fail(std::move(failure)));
  co_await std::move(sending);
  auto joining = other.join();
  co_await std::move(joining);
}

}  // namespace

std::pair<SideChannel::Sender, SideChannel::Receiver> make_side_channel() {
  return SideChannel::make(kOutputReadAhead, [](const SideItem& item) { return item_weight(item); });
}

void GapList::append(std::vector<OutputGap> gaps) {
  if (gaps.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& gap : gaps) gaps_.push_back(gap);
}

std::vector<OutputGap> GapList::snapshot() const {
  std::lock_guard lock(mutex_);
  return gaps_;
}

asio::awaitable<void> split_exec_output(ExecRef exec, ExecStreamSettings settings, SideChannel::Sender out,
                                        SideChannel::Sender err, std::shared_ptr<GapList> gaps, GapPolicy policy) {
  settings.error_on_gap = false;
  auto stream = stream_exec_events(std::move(exec), settings);
  stream.before_wait([&out, &err] {
    out.flush();
    err.flush();
  });
  std::vector<GapEvent> pending;
  std::optional<Error> failure;
  for (;;) {
    auto reading = stream.next();
    std::optional<Result<ExecEvent>> item = co_await std::move(reading);
    if (!item) break;
    if (!*item) {
      failure.emplace(std::move(*item).error());
      break;
    }
    ExecEvent& event = **item;
    if (auto* output = std::get_if<OutputEvent>(&event)) {
      gaps->append(sided(pending, output->stream));
      auto& side = output->stream == OutputSide::Stdout ? out : err;
      // About to wait for this side's reader: what the other side gathered must not wait too,
      // since its reader may be the one that has to go first.
      if (!side.has_room()) (output->stream == OutputSide::Stdout ? err : out).flush();
      auto sending = side.send(std::move(*output));
      if (!co_await std::move(sending)) break;
    } else if (auto* gap = std::get_if<GapEvent>(&event)) {
      if (policy == GapPolicy::Event) {
        pending.push_back(*gap);
        continue;
      }
      failure.emplace(Error(ErrorKind::Platform, WireKind::OutputGap,
                            codec::cat("output bytes [", gap->from, ", ", gap->to,
                                       ") are unrecoverable: the daemon evicted them before this client read them. "
                                       "Resume from offset ", gap->to,
                                       ", or read with the event gap policy to keep the surviving bytes instead.")));
      break;
    } else {
      break;
    }
  }
  { auto closed = std::move(stream); }
  gaps->append(sided(pending, std::nullopt));
  if (failure) {
    auto joining = join_halves(std::move(*failure), out, err);
    co_await std::move(joining);
  }
}

}  // namespace zz::session
