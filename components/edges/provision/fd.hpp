// An owned file descriptor and the whole-file reads and writes the cache and the release directory
// make through one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/expected.hpp"

namespace zz::edges {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Reads from the current offset until the end or `limit` bytes, retrying interrupted reads; the
// error is the operating system's text. A regular file's size sizes the buffer once.
Expected<std::string, std::string> read_up_to(int fd, std::uint64_t limit);
// Writes every byte, retrying interrupted and short writes.
Expected<void, std::string> write_all(int fd, std::span<const unsigned char> bytes);

// The current errno as text.
std::string os_error();

}  // namespace zz::edges
