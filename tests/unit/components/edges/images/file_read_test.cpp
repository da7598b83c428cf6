#include "components/edges/images/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/unit/components/edges/images/temp_tree.hpp"

namespace zz::images {
namespace {

using testing::TempTree;

TEST(ReadRegularFile, ReadsThroughTheCheckedDescriptorOnly) {
  TempTree t;
  const auto file = t.file("f", "0123456789");
  EXPECT_EQ(read_regular_file(file, 10).value(), "0123456789");
  // More bytes than the limit, as a file that grew since it was looked at would give.
  auto over = read_regular_file(file, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().over_limit);
  // A name swapped for a symlink is not followed, and one swapped for a FIFO is not waited on.
  std::filesystem::create_symlink(file, t.root() / "link");
  auto link = read_regular_file(t.root() / "link", 100);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().description, "Too many levels of symbolic links (os error 40)");
  ASSERT_EQ(::mkfifo((t.root() / "fifo").c_str(), 0644), 0);
  auto fifo = read_regular_file(t.root() / "fifo", 100);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().description, "it is no longer a regular file (it changed while the context was read)");
}

}  // namespace
}  // namespace zz::images
