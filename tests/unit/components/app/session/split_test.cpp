#include <gtest/gtest.h>

#include <string>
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
      if (item) {
        side.chunks.emplace_back(item->view());
      } else {
        EXPECT_FALSE(side.failure) << "one failure per side";
        side.failure.emplace(std::move(item).error());
      }
    }
  }
  return side;
}

Split split(std::vector<Connection> script, GapPolicy policy, std::uint32_t max_reconnects = 20) {
  Rig rig = rig_serving(std::move(script));
  auto [out_tx, out_rx] = make_side_channel();
  auto [err_tx, err_rx] = make_side_channel();
  auto gaps = std::make_shared<GapList>();
  ExecStreamSettings settings{0, true, max_reconnects, true, TimeSpan::from_secs(60)};
  auto task = rt::spawn(split_exec_output(ExecRef{"x", rig.session(false)}, settings, std::move(out_tx),
                                          std::move(err_tx), gaps, policy));
  Split s;
  s.out = read_side(out_rx);
  s.err = read_side(err_rx);
  EXPECT_TRUE(run(task.join()).has_value());
  s.gaps = gaps->snapshot();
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

}  // namespace
}  // namespace zz::session
