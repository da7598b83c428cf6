#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/app/session/sse.hpp"

namespace zz::session {
namespace {

using Frames = std::vector<std::pair<std::string, std::string>>;  // (event, data)

Frames feed(SseReader& reader, std::string_view chunk) {
  auto frames = parse_sse(reader, chunk);
  EXPECT_TRUE(frames.has_value());
  Frames out;
  if (frames) {
    for (auto& f : *frames) out.emplace_back(f.event, f.data);
  }
  return out;
}

TEST(SseReader, ReadsFramesWhateverTheirLineEnds) {
  struct Case {
    std::string body;
    Frames frames;
  };
  const Case cases[] = {
      {"data: a\r\ndata: b\r\n\r\n", {{"", "a\nb"}}},
      {"data: a\rdata: b\r\r", {{"", "a\nb"}}},
      {"event: output\ndata: x\n\n", {{"output", "x"}}},
      // A blank line is any line end followed by another, as the event-stream standard has it.
      {"data: a\n\r\ndata: b\n\rdata: c\r\n\ndata: d\r\n\r", {{"", "a"}, {"", "b"}, {"", "c"}, {"", "d"}}},
      {"data:x\n\n", {{"", "x"}}},
      {"data:  x\n\n", {{"", " x"}}},
      {"data\n\n", {{"", ""}}},
      {": comment\n\nevent: lonely\n\n", {}},
      {"id: 7\nretry: 10\ndata: y\n\n", {{"", "y"}}},
      {"event: a\nevent: b\ndata: z\n\n", {{"b", "z"}}},
      {"Data: no\nDATA: no\n\n", {}},
      {"data: \xff\n\n", {{"", "\xEF\xBF\xBD"}}},
      // A byte outside ASCII is replaced in its own frame only, and only where it stands.
      {"data: a\n\ndata: \xff\n\n", {{"", "a"}, {"", "\xEF\xBF\xBD"}}},
      {": \xff\nevent: e\ndata: b\n\n", {{"e", "b"}}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Lines long enough that their ends and odd bytes fall at every place of a 16-byte search step.
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string run(n, 'x');
    for (const char* ending : {"\n\n", "\r\n\r\n", "\r\r", "\n\r"}) {
      all.push_back({"data: " + run + ending + "data: " + run + "y" + ending, {{"", run}, {"", run + "y"}}});
    }
    all.push_back({"data: " + run + "\xff" + "12345678901234567\n\n", {{"", run + "\xEF\xBF\xBD" "12345678901234567"}}});
    all.push_back({"data: " + run + "\xff\n\n", {{"", run + "\xEF\xBF\xBD"}}});
  }
  for (const auto& c : all) {
    SseReader whole;
    EXPECT_EQ(feed(whole, c.body), c.frames) << c.body;
    // The same body one byte at a time: a frame end split across chunks is still found.
    SseReader bytewise;
    Frames got;
    for (char ch : c.body) {
      for (auto& f : feed(bytewise, std::string_view(&ch, 1))) got.push_back(f);
    }
    EXPECT_EQ(got, c.frames) << "bytewise: " << c.body;
  }
}

TEST(SseReader, KeepsAnUnfinishedFrameUntilItsBlankLineArrives) {
  SseReader reader;
  EXPECT_EQ(feed(reader, "data: 1\n\ndata: 2\n\ndata: 3"), (Frames{{"", "1"}, {"", "2"}}));
  EXPECT_EQ(reader.pending(), "data: 3");
  EXPECT_EQ(feed(reader, "\r\n"), Frames{});
  EXPECT_EQ(feed(reader, "\r\n"), (Frames{{"", "3"}}));
  EXPECT_TRUE(reader.pending().empty());
}

TEST(SseReader, AHeldFrameOutlivesTheReadsAfterIt) {
  SseReader reader;
  std::vector<std::pair<std::string_view, std::shared_ptr<const char[]>>> held;
  for (int round = 0; round < 12; ++round) {
    const std::string value(1000 + round, static_cast<char>('a' + round));
    auto frames = parse_sse(reader, "data: " + value + "\n\ndata: " + value.substr(0, 5));
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 1u);
    for (const SseFrame& frame : *frames) {
      auto holder = reader.holder_of(frame.data);
      ASSERT_NE(holder, nullptr);
      held.emplace_back(frame.data, std::move(holder));
    }
    // Let the oldest go now and then, so that blocks are taken up again while others are held.
    if (round % 3 == 2) held.erase(held.begin());
    auto end = parse_sse(reader, "\n\n");
    ASSERT_TRUE(end.has_value());
    ASSERT_EQ(end->size(), 1u);
  }
  for (const auto& [data, holder] : held) {
    EXPECT_EQ(data, std::string(data.size(), data.front()));
  }
  // A frame whose lines were joined is no view of the storage.
  auto joined = parse_sse(reader, "data: a\ndata: b\n\n");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(reader.holder_of(joined->front().data), nullptr);
}

TEST(SseReader, RefusesMoreThanTheCeilingWithoutAFrameEnd) {
  SseReader reader;
  EXPECT_EQ(feed(reader, "data: kept\n\n" + std::string(kSseUndelimitedCeiling, 'x')), (Frames{{"", "kept"}}));
  auto over = parse_sse(reader, "<");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::Protocol);
  EXPECT_FALSE(over.error().wire_kind.has_value());
  EXPECT_EQ(over.error().message.rfind("the event stream sent 4194305 bytes with no frame terminator, over the "
                                       "4194304-byte ceiling on undelimited data.",
                                       0),
            0u);
  EXPECT_NE(over.error().message.find("error page"), std::string::npos);
  EXPECT_TRUE(reader.pending().empty());

  // Frames completed in the failing call are not returned.
  SseReader html;
  auto page = parse_sse(html, "data: lost\n\n" + std::string(kSseUndelimitedCeiling + 1, 'h'));
  EXPECT_FALSE(page.has_value());
}

}  // namespace
}  // namespace zz::session
