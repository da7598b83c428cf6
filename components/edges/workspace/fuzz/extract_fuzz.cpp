// Fuzz target for the extraction of returned archives: whatever the bytes, nothing lands outside
// the local directory, nothing is written through a link, no written file has a mode above 0777 and
// no temporary file is left. The local directory holds a link out of the tree, so a member that
// tries to pass through it meets one. Any broken invariant aborts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "components/edges/workspace/fs_workspace.hpp"

namespace {

namespace fs = std::filesystem;

void require(bool ok, const char* what, const fs::path& at) {
  if (ok) return;
  std::fprintf(stderr, "extraction invariant broken: %s at %s\n", what, at.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char tmpl[] = "/tmp/zz-extract-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  const fs::path base = tmpl, local = base / "local", outside = base / "outside";
  fs::create_directories(local);
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "untouched";
  fs::create_directory_symlink(outside, local / "out");
  fs::create_symlink(outside / "victim", local / "victim");

  static const zz::edges::FsWorkspace workspace;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)workspace.extract_returned_archive(bytes, {"**"}, local);

  for (const auto& e : fs::recursive_directory_iterator(outside)) require(e.path() == outside / "victim", "a file outside", e.path());
  std::ifstream in(outside / "victim");
  require(std::string(std::istreambuf_iterator<char>(in), {}) == "untouched", "a write through a link", outside / "victim");
  for (const auto& e : fs::recursive_directory_iterator(local)) {
    const fs::path p = e.path();
    require(p.filename().string().rfind(".zz-extract-", 0) != 0, "a temporary left", p);
    struct stat st {};
    require(lstat(p.c_str(), &st) == 0, "an unreadable entry", p);
    if (S_ISLNK(st.st_mode)) {
      require(p == local / "out" || p == local / "victim", "a link written", p);
      continue;
    }
    require(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "a special file written", p);
    require((st.st_mode & 07000) == 0, "a mode above 0777", p);
  }
  fs::remove_all(base);
  return 0;
}
