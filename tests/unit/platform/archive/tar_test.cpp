/*
 * Round-trips members through TarWriter and back through TarReader, and also feeds the reader
 * hand-built ustar records. read_all drives the reader's pull order: next() yields a member, an
 * empty result at the end of the archive, or an error. After each member, read_run() yields that
 * member's data runs until it too comes back empty. add drives the writer's begin_member,
 * write_data, end_member sequence for one member, and finish() hands back the blocks whose joined
 * bytes go to the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/archive/tar_reader.hpp"
#include "platform/archive/tar_writer.hpp"
#include "tests/unit/platform/archive/ustar_header.hpp"

namespace zz::archive {
namespace {

// One member as read_all rebuilt it, with the count of runs that carried its data.
struct Read {
  TarMember member;
  std::string data;  // holes filled with zeros
  std::size_t runs = 0;
};

// Collects every member of bytes. Any error is recorded as a test failure and ends the loop, so
// the result keeps only what came before it.
std::vector<Read> read_all(std::string_view bytes) {
  auto r = TarReader::over(bytes);
  EXPECT_TRUE(r.has_value());
  std::vector<Read> out;
  for (;;) {
    auto m = r->next();
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    if (!m || !*m) break;
    Read one{**m, {}, 0};
    for (;;) {
      auto run = r->read_run();
      EXPECT_TRUE(run.has_value()) << (run ? "" : run.error());
      if (!run || !*run) break;
      // A run that starts past the bytes already held leaves a gap, filled with zeros: with 3
      // bytes held, a run at offset 10 first pads 7 zeros.
      if (one.data.size() < (*run)->offset) one.data.resize((*run)->offset, '\0');
      one.data.append((*run)->bytes);
      ++one.runs;
    }
    out.push_back(std::move(one));
  }
  return out;
}

// Data is written only when non-empty, so directories, links and empty files make no write_data
// call. A failed ASSERT returns from add alone, and the calling test carries on.
void add(TarWriter& w, const TarHeader& h, std::string_view data = {}) {
  ASSERT_TRUE(w.begin_member(h).has_value());
  if (!data.empty()) {
    ASSERT_TRUE(w.write_data(data).has_value());
  }
  ASSERT_TRUE(w.end_member().has_value());
}

TEST(TarWriter, MembersRoundTripThroughTheReader) {
  auto w = TarWriter::open();
  ASSERT_TRUE(w.has_value());
  // Both strings run past the 100 bytes a ustar name or link field holds (163 and 161 bytes), so
  // they check how the writer carries longer ones.
  const std::string long_name = "dir/" + std::string(150, 'n') + "/file.txt";
  const std::string long_target = std::string(120, 't') + "/" + std::string(40, 'u');
  add(*w, {TarHeader::Kind::Directory, "dir", "", 0755, 1000, 1000, 1700000000, 0});
  add(*w, {TarHeader::Kind::File, "dir/a.txt", "", 0640, 1, 2, 1700000001, 5}, "hello");
  add(*w, {TarHeader::Kind::File, long_name, "", 0600, 0, 0, 0, 0});
  add(*w, {TarHeader::Kind::Symlink, "dir/link", long_target, 0777, 0, 0, 0, 0});
  auto blocks = w->finish();
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  const std::string bytes = blocks->joined();
  // Headers and data in 512-byte records, then the two closing zero blocks and nothing after.
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));

  const auto members = read_all(bytes);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].member.kind, TarMember::Kind::Directory);
  EXPECT_EQ(members[0].member.path, "dir/");  // tar names a directory with its trailing "/"
  EXPECT_EQ(members[0].member.mode, 0755u);
  EXPECT_EQ(members[1].member.kind, TarMember::Kind::Regular);
  EXPECT_EQ(members[1].data, "hello");
  EXPECT_EQ(members[1].member.size, 5u);
  EXPECT_EQ(members[1].member.mode, 0640u);
  EXPECT_EQ(members[1].member.mtime, 1700000001);
  EXPECT_EQ(members[2].member.path, long_name);
  EXPECT_EQ(members[3].member.kind, TarMember::Kind::Symlink);
  EXPECT_EQ(members[3].member.link_target, long_target);
}

TEST(TarWriter, ArchivesPastOneBlockStayWholeAcrossBlocks) {
  auto w = TarWriter::open();
  ASSERT_TRUE(w.has_value());
  // A payload past three blocks must be split; the checks want four views, each but the last
  // exactly kBlockSize long.
  std::string payload(3 * TarBlocks::kBlockSize + 12345, '\0');
  // A pattern of period 251 rather than one repeated byte, so a slice placed at the wrong offset
  // would almost surely not match.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  add(*w, {TarHeader::Kind::File, "big", "", 0644, 0, 0, 0, payload.size()}, payload);
  auto blocks = w->finish();
  ASSERT_TRUE(blocks.has_value());
  const auto views = blocks->views();
  ASSERT_EQ(views.size(), 4u);
  for (std::size_t i = 0; i + 1 < views.size(); ++i) EXPECT_EQ(views[i].size(), TarBlocks::kBlockSize);
  const auto members = read_all(blocks->joined());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].data, payload);
}

TEST(TarWriter, RefusesAMemberWhoseBytesDifferFromItsSize) {
  {
    auto w = TarWriter::open();
    // A short member is accepted write by write and refused only at end_member, once the count is
    // final.
    ASSERT_TRUE(w->begin_member({TarHeader::Kind::File, "short", "", 0644, 0, 0, 0, 10}).has_value());
    ASSERT_TRUE(w->write_data("abc").has_value());
    auto end = w->end_member();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), "the member shrank: 3 of 10 declared bytes");
  }
  {
    auto w = TarWriter::open();
    // Going over is refused by the very write that crosses the declared size.
    ASSERT_TRUE(w->begin_member({TarHeader::Kind::File, "long", "", 0644, 0, 0, 0, 2}).has_value());
    auto grew = w->write_data("abc");
    ASSERT_FALSE(grew.has_value());
    EXPECT_EQ(grew.error(), "the member grew past its declared size of 2 bytes");
  }
}

using fixtures::ustar_header;

TEST(TarReader, ClassifiesMemberTypesAndRefusesTruncation) {
  // Each member is a 512-byte header followed by data padded to 512: 3 bytes take 509 zeros, and 2
  // take 510. Type '7' must read as Regular like '0', and '6' as Other.
  std::string t = ustar_header("f", '0', 3) + std::string("abc") + std::string(509, '\0');
  t += ustar_header("c", '7', 2) + std::string("xy") + std::string(510, '\0');
  t += ustar_header("h", '1', 0, "f");
  t += ustar_header("s", '2', 0, "../out");
  t += ustar_header("p", '6', 0);
  t += ustar_header("d", '5', 0);
  t += std::string(1024, '\0');
  const auto members = read_all(t);
  ASSERT_EQ(members.size(), 6u);
  const TarMember::Kind kinds[] = {TarMember::Kind::Regular, TarMember::Kind::Regular, TarMember::Kind::HardLink,
                                   TarMember::Kind::Symlink, TarMember::Kind::Other, TarMember::Kind::Directory};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(members[i].member.kind, kinds[i]) << i;
  EXPECT_EQ(members[1].data, "xy");
  EXPECT_EQ(members[2].member.link_target, "f");
  EXPECT_EQ(members[3].member.link_target, "../out");

  // A header that declares more bytes than the stream holds fails the read instead of ending short.
  const std::string cut = ustar_header("huge", '0', 1u << 30) + std::string(1000, 'z');
  auto r = TarReader::over(cut);
  ASSERT_TRUE(r.has_value());
  auto m = r->next();
  ASSERT_TRUE(m.has_value() && m->has_value());
  bool failed = false;
  // At most ten runs are read. A reader that ends the member short, or one that keeps yielding
  // runs, leaves failed false and fails the check.
  for (int i = 0; i < 10 && !failed; ++i) {
    auto run = r->read_run();
    if (!run) failed = true;
    else if (!*run) break;
  }
  EXPECT_TRUE(failed);
}

TEST(TarReader, RefusesBytesThatAreNoArchive) {
  const std::string junk(2048, 'q');
  // Format detection reads ahead, so the refusal may come from opening or from the first header.
  auto r = TarReader::over(junk);
  // An end-of-archive result from next() is a value too, so this passes only if opening fails or
  // next() reports an error.
  EXPECT_FALSE(r.has_value() && r->next().has_value());
}

}  // namespace
}  // namespace zz::archive
