// Reading the test bundles from the source tree.
#pragma once

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace zz::sigstore::test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file under tests/unit/platform/sigstore/.
inline std::string test_file(std::string_view relative) {
  return read_file(std::string(ZZ_SIGSTORE_TEST_DATA) + "/" + std::string(relative));
}

inline std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace zz::sigstore::test
