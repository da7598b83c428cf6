// Fuzz target for the extraction of returned archives: whatever the bytes, nothing lands outside
// the local directory, nothing is written through a link, no written file has a mode above 0777 and
// no temporary file is left. The local directory holds a link out of the tree, so a member that
// tries to pass through it meets one. The same bytes arriving in small pieces give the same
// outcome and the same files. Any broken invariant aborts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  const auto whole = workspace.extract_returned_archive(bytes, {"**"}, local);

  // Pieces of 1 to 1024 bytes, as the first byte says: headers and names split every way.
  const fs::path arrived = base / "arrived";
  fs::create_directories(arrived);
  fs::create_directory_symlink(outside, arrived / "out");
  fs::create_symlink(outside / "victim", arrived / "victim");
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 1024;
  std::size_t at = 0;
  auto pull = [&]() -> zz::Expected<std::string, std::string> {
    const std::size_t n = std::min(piece, size - at);
    std::string out(bytes.substr(at, n));
    at += n;
    return out;
  };
  const auto streamed = workspace.extract_arriving_archive(pull, {"**"}, arrived);
  require(whole.has_value() == streamed.has_value(), "a different outcome in pieces", arrived);
  if (whole) {
    require(whole->size() == streamed->size(), "other files written in pieces", arrived);
    for (std::size_t i = 0; i < whole->size(); ++i) {
      require((*whole)[i].path == (*streamed)[i].path && (*whole)[i].size == (*streamed)[i].size,
              "another file written in pieces", arrived);
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(local)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const fs::path twin = arrived / e.path().lexically_relative(local);
    std::ifstream a(e.path(), std::ios::binary), b(twin, std::ios::binary);
    require(std::string(std::istreambuf_iterator<char>(a), {}) == std::string(std::istreambuf_iterator<char>(b), {}),
            "other bytes written in pieces", twin);
  }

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
