// An archive held as a list of 1 MiB blocks: growing never copies what was already written, so an
// archive near the upload budget exists once in memory and is sent from the blocks in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zz::archive {

class TarBlocks {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

  void append(const char* data, std::size_t size);
  std::uint64_t size() const noexcept { return size_; }
  // The filled part of each block, in order.
  std::vector<std::string_view> views() const;
  // The bytes as one string (tests and small archives; the upload path uses views()).
  std::string joined() const;

 private:
  std::vector<std::string> blocks_;
  std::uint64_t size_ = 0;
};

}  // namespace zz::archive
