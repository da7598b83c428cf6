#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "components/app/session/split.hpp"
#include "platform/runtime/task.hpp"
#include "stream_script.hpp"

namespace zz::session {
namespace {

using namespace testing;

struct Side {
  std::vector<std::string> chunks;
  std::optional<Error> failure;
};

// Runs the split over `script` and reads both sides to their ends, one after the other (the scripts
// keep the unread side well under its bound).
struct Split {
  Side out, err;
  std::vector<OutputGap> gaps;
};

Side read_side(SideChannel::Receiver& rx) {
  Side side;
  for (auto batch = run(rx.receive_all()); !batch.empty(); batch = run(rx.receive_all())) {
    for (SideItem& item : batch) {
      if (item && item->base64.size() != 0) {
        std::string bytes(output_size(*item), '\0');
        EXPECT_TRUE(decode_output_into(*item, bytes.data()));
        side.chunks.push_back(std::move(bytes));
      } else if (item) {
        side.chunks.emplace_back(item->bytes.view());
      } else {
        EXPECT_FALSE(side.failure) << "one failure per side";
        side.failure.emplace(std::move(item).error());
      }
    }
  }
  return side;
}

// The split task over the exec of `rig`'s session, the receivers of its two sides and its gaps.
struct Running {
  SideChannel::Receiver out, err;
  std::shared_ptr<GapList> gaps;
  rt::JoinHandle<void> task;
};

Running start_split(Rig& rig, ExecStreamSettings settings = {}, GapPolicy policy = GapPolicy::Error) {
  auto [out_tx, out_rx] = make_side_channel();
  auto [err_tx, err_rx] = make_side_channel();
  auto gaps = std::make_shared<GapList>();
  auto task = rt::spawn(split_exec_output(ExecRef{"x", rig.session(false)}, settings, std::move(out_tx),
                                          std::move(err_tx), gaps, policy));
  return Running{std::move(out_rx), std::move(err_rx), std::move(gaps), std::move(task)};
}

Split split(std::vector<Connection> script, GapPolicy policy, std::uint32_t max_reconnects = 20,
            bool leave_output_encoded = false) {
  Rig rig = rig_serving(std::move(script));
  ExecStreamSettings settings{0, true, max_reconnects, true, TimeSpan::from_secs(60)};
  settings.leave_output_encoded = leave_output_encoded;
  Running running = start_split(rig, settings, policy);
  Split s;
  s.out = read_side(running.out);
  s.err = read_side(running.err);
  EXPECT_TRUE(run(running.task.join()).has_value());
  s.gaps = running.gaps->snapshot();
  return s;
}

TEST(SplitOutput, RoutesEachChunkToItsSideAndEndsBothAfterTheExit) {
  Split s = split({{200, {output_frame("stdout", 0, "hello") + output_frame("stderr", 5, "err") +
                          output_frame("stdout", 8, "ok") + kExit0}}},
                  GapPolicy::Error);
  EXPECT_EQ(s.out.chunks, (std::vector<std::string>{"hello", "ok"}));
  EXPECT_EQ(s.err.chunks, (std::vector<std::string>{"err"}));
  EXPECT_FALSE(s.out.failure || s.err.failure);
  EXPECT_TRUE(s.gaps.empty());
}

TEST(SplitOutput, UnderTheEventPolicyAGapIsRecordedWithTheSideThatFollowsIt) {
  Split followed = split({{200, {gap_frame(10, 20) + output_frame("stderr", 20, "e") + gap_frame(30, 40) + kExit0}}},
                         GapPolicy::Event);
  ASSERT_EQ(followed.gaps.size(), 2u);
  EXPECT_EQ(followed.gaps[0].start, 10u);
  EXPECT_EQ(followed.gaps[0].end, 20u);
  EXPECT_EQ(followed.gaps[0].stream, OutputSide::Stderr);
  EXPECT_EQ(followed.gaps[1].start, 30u);
  EXPECT_FALSE(followed.gaps[1].stream.has_value());
  EXPECT_FALSE(followed.out.failure || followed.err.failure);
  EXPECT_EQ(followed.err.chunks, std::vector<std::string>{"e"});
}

TEST(SplitOutput, AGapUnderTheErrorPolicyAndAStreamFailureReachBothSides) {
  Split gap = split({{200, {output_frame("stdout", 0, "a") + gap_frame(10, 20) + kExit0}}}, GapPolicy::Error);
  EXPECT_EQ(gap.out.chunks, std::vector<std::string>{"a"});
  for (const Side* side : {&gap.out, &gap.err}) {
    ASSERT_TRUE(side->failure);
    EXPECT_EQ(side->failure->kind, ErrorKind::Platform);
    EXPECT_EQ(side->failure->wire_kind, WireKind::OutputGap);
    EXPECT_EQ(side->failure->message,
              "output bytes [10, 20) are unrecoverable: the daemon evicted them before this client read them. Resume "
              "from offset 20, or read with the event gap policy to keep the surviving bytes instead.");
  }
  Split cut = split({{200, {output_frame("stdout", 0, "a")}}}, GapPolicy::Error, 0);
  for (const Side* side : {&cut.out, &cut.err}) {
    ASSERT_TRUE(side->failure);
    EXPECT_EQ(side->failure->kind, ErrorKind::Retryable);
    EXPECT_EQ(side->failure->message, "the stream of x dropped 1 times without an exit event; last good offset 1");
  }
}

// Decoded by the stream or left for each side's reader, undecodable output is a failure of the
// stream: both sides end with it after what came before it, and a gap before it has no side, as
// no output followed the gap.
TEST(SplitOutput, UndecodableOutputFailsBothSidesWhereItStandsWhoeverDecodes) {
  const std::string bad = "event: output\ndata: {\"stream\":\"stderr\",\"offset\":20,\"output\":\"aGl=\"}\n\n";
  for (bool encoded : {false, true}) {
    Split s = split({{200, {output_frame("stdout", 0, "a") + gap_frame(10, 20) + bad + output_frame("stdout", 23, "b") +
                            kExit0}}},
                    GapPolicy::Event, 20, encoded);
    EXPECT_EQ(s.out.chunks, std::vector<std::string>{"a"}) << encoded;
    EXPECT_TRUE(s.err.chunks.empty()) << encoded;
    for (const Side* side : {&s.out, &s.err}) {
      ASSERT_TRUE(side->failure) << encoded;
      EXPECT_EQ(side->failure->wire_kind, WireKind::ProtocolError);
      EXPECT_TRUE(side->failure->message.starts_with("an output event at offset 20 carried undecodable base64"))
          << side->failure->message;
    }
    ASSERT_EQ(s.gaps.size(), 1u) << encoded;
    EXPECT_EQ(s.gaps[0].start, 10u);
    EXPECT_FALSE(s.gaps[0].stream.has_value()) << encoded;
  }
}

TEST(SplitOutput, ASideWhoseReaderLeftEndsTheTaskAtItsNextSend) {
  Rig rig = rig_serving({{200, {output_frame("stdout", 0, "1") + output_frame("stdout", 1, "2") +
                                output_frame("stdout", 2, "3") + kExit0}}});
  auto [out_tx, out_rx] = make_side_channel();
  auto [err_tx, err_rx] = make_side_channel();
  { auto gone = std::move(out_rx); }
  auto task = rt::spawn(split_exec_output(ExecRef{"x", rig.session(false)}, ExecStreamSettings{}, std::move(out_tx),
                                          std::move(err_tx), std::make_shared<GapList>(), GapPolicy::Error));
  EXPECT_TRUE(run(task.join()).has_value());
  EXPECT_TRUE(run(err_rx.receive_all()).empty());
}

// A body of many 16 KiB output frames, one per read, that counts the reads it answered.
class CountedBody final : public ChunkStream {
 public:
  CountedBody(std::vector<std::string> frames, std::shared_ptr<std::atomic<int>> reads)
      : frames_(std::move(frames)), reads_(std::move(reads)) {}
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    if (next_ == frames_.size()) co_return std::size_t{0};
    const std::string& frame = frames_[next_++];
    EXPECT_LE(frame.size(), into.size());
    std::memcpy(into.data(), frame.data(), frame.size());
    ++*reads_;
    co_return frame.size();
  }

 private:
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  std::shared_ptr<std::atomic<int>> reads_;
};

constexpr std::size_t kBlock = 16 * 1024;

std::string block(int n) { return std::string(kBlock, static_cast<char>('a' + n % 26)); }

Rig rig_counted(std::vector<std::string> frames, std::shared_ptr<std::atomic<int>> reads) {
  auto body = std::make_shared<CountedBody>(std::move(frames), std::move(reads));
  Rig rig;
  rig.transport = std::make_shared<FakeTransport>([body](const DaemonRequest&) -> Result<DaemonResponse> {
    return DaemonResponse{200, {}, "", body};
  });
  return rig;
}

// Waits until the count stops moving: the task is then waiting for room, not for the body.
int settled(const std::atomic<int>& count) {
  int last = -1;
  while (count.load() != last) {
    last = count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

TEST(SplitOutput, AReaderThatStopsStopsTheStreamAfterTheReadAheadBoundAndLaterGetsEverythingInOrder) {
  constexpr int kFrames = 64;  // 1 MiB, four times the bound
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(output_frame("stdout", i * kBlock, block(i)));
  frames.push_back(kExit0);
  auto reads = std::make_shared<std::atomic<int>>(0);
  Rig rig = rig_counted(std::move(frames), reads);
  auto [out_rx, err_rx, gaps, task] = start_split(rig);
  // What is decoded ahead of the reader: the channel up to its bound, the frame that reached it,
  // and the one the task holds while it waits for room.
  EXPECT_LE(static_cast<std::size_t>(settled(*reads)) * kBlock, kOutputReadAhead + 2 * kBlock);
  Side out = read_side(out_rx);
  ASSERT_EQ(out.chunks.size(), std::size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(out.chunks[i], block(i)) << i;
  EXPECT_FALSE(out.failure);
  EXPECT_TRUE(run(task.join()).has_value());
}

TEST(SplitOutput, WaitingForRoomOnOneSideHandsOverWhatTheOtherSideGathered) {
  // Standard output nearly full, one read apiece; then one read brings a chunk of standard error
  // and enough standard output to overfill it.
  const std::size_t before = kOutputReadAhead / kBlock - 2;
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < before; ++i) frames.push_back(output_frame("stdout", i * kBlock, block(1)));
  std::string both = output_frame("stderr", before * kBlock, "e");
  for (std::size_t i = 0; i < 4; ++i) both += output_frame("stdout", 1 + (before + i) * kBlock, block(1));
  frames.push_back(both);
  frames.push_back(kExit0);
  const std::size_t over = before + 4;
  auto reads = std::make_shared<std::atomic<int>>(0);
  Rig rig = rig_counted(std::move(frames), reads);
  auto [out_rx, err_rx, gaps, task] = start_split(rig);
  // Standard error read first, as a caller may: its chunk arrives although standard output is full.
  auto first = run(err_rx.receive_all());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front()->bytes.view(), "e");
  EXPECT_EQ(read_side(out_rx).chunks.size(), over);
  EXPECT_TRUE(read_side(err_rx).chunks.empty());
  EXPECT_TRUE(run(task.join()).has_value());
}

}  // namespace
}  // namespace zz::session
