// A temporary directory removed with everything in it, and helpers to fill it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zz::images::testing {

// Each instance owns one directory made by mkdtemp under the system temporary directory. Copying
// is deleted, so only one destructor removes it.
class TempTree {
 public:
  // mkdtemp overwrites the trailing XXXXXX in the buffer it is given, so the pattern is held in a
  // mutable string.
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zz-context-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  // Owner permissions are restored on the root before removal, and errors go to ec rather than
  // throwing. This lets a root left with mode 0 still be removed.
  ~TempTree() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Creates missing parents, writes in binary with truncation, then sets the mode with chmod so
  // the umask does not change it. Writing an existing name replaces its content.
  std::filesystem::path file(const std::string& name, const std::string& content = "", unsigned mode = 0644) const {
    const auto path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path dir(const std::string& name) const {
    std::filesystem::create_directories(root_ / name);
    return root_ / name;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace zz::images::testing
