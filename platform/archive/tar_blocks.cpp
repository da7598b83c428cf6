/*
 * Collects bytes into 1 MiB strings, opening a new block only when the last is full, so every
 * block but the last holds exactly kBlockSize bytes.
 */
#include "platform/archive/tar_blocks.hpp"

#include <algorithm>

namespace zz::archive {

void TarBlocks::append(const char* data, std::size_t size) {
  size_ += size;
  while (size > 0) {
    if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlockSize);
    }
    std::string& block = blocks_.back();
    // With 100 bytes of room left, a 300-byte append takes 100 here and puts the other 200 in a
    // new block.
    const std::size_t take = std::min(size, kBlockSize - block.size());
    block.append(data, take);
    data += take;
    size -= take;
  }
}

std::vector<std::string_view> TarBlocks::views() const {
  return {blocks_.begin(), blocks_.end()};
}

std::string TarBlocks::joined() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  for (const std::string& b : blocks_) out += b;
  return out;
}

}  // namespace zz::archive
