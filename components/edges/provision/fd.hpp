// An owned file descriptor and the whole-file reads and writes the cache and the release directory
// make through one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/expected.hpp"
#include "platform/base/unique_fd.hpp"

namespace zz::edges {

// Reads from the current offset until the end or `limit` bytes, retrying interrupted reads; the
// error is the operating system's text. A regular file's size sizes the buffer once.
Expected<std::string, std::string> read_up_to(int fd, std::uint64_t limit);
// Writes every byte, retrying interrupted and short writes.
Expected<void, std::string> write_all(int fd, std::span<const unsigned char> bytes);

// The current errno as text.
std::string os_error();

}  // namespace zz::edges
