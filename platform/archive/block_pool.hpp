// Large fixed-size buffers for the zip writer's read-ahead and held output.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace zz::archive {

// Buffers of `kBlock` bytes mapped straight from the kernel, reused while an archive is written and
// unmapped after. Freed into the allocator instead, buffers this large stay resident for the life of
// the process once its heaps have taken them (a heap only shrinks from its top), which would add
// the whole read-ahead to every later peak.
class BlockPool {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  BlockPool() = default;
  ~BlockPool() {
    for (char* b : free_) ::munmap(b, kBlock);
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  char* take() {
    if (!free_.empty()) {
      char* b = free_.back();
      free_.pop_back();
      return b;
    }
    void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  void give(char* b) {
    if (free_.size() < kKept) {
      free_.push_back(b);
    } else {
      ::munmap(b, kBlock);
    }
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::vector<char*> free_;
};

}  // namespace zz::archive
