/*
 * Gathers a build context from disk. collect_build_context checks that the directory exists, reads
 * the first ignore file found and hands a WalkState to walk_build_context. The walk recurses
 * through directories, each listed in byte order, and adds each kept regular file either with its
 * bytes or with a reader that opens it when packing. A running total is kept under the ceiling,
 * and symlinks and special files become warnings. After the walk, every entry name is checked, the
 * entries are sorted by name, and the project files are checked last.
 */
#include "components/edges/images/build_context.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "components/edges/images/file_read.hpp"
#include "components/edges/images/project_files.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::images {
namespace {

using codec::cat;
using codec::quote;

// Tried in this order, so Dockerfile.dockerignore is used over .dockerignore when both exist.
constexpr std::string_view kIgnoreFiles[] = {"Dockerfile.dockerignore", ".dockerignore"};
// Skipped only at the context root, where prefix is empty; a deeper file with one of these names
// is packed like any other.
constexpr std::string_view kRootSkipped[] = {"Dockerfile", "Dockerfile.dockerignore", ".dockerignore"};
// A root file with exactly this name is refused after the walk; a nested file of the same name is
// kept.
constexpr std::string_view kDaemonEntry = "ridivo";

// Steps sequence by sequence; a zero length from utf8_sequence_length marks an invalid or cut-off
// sequence. An empty string passes.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = json::utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Closes the directory on every return path of list_dir, including the error returns inside its
// loop.
class DirHandle {
 public:
  explicit DirHandle(DIR* d) : d_(d) {}
  ~DirHandle() {
    if (d_) ::closedir(d_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

Error list_failure(const std::filesystem::path& dir, int err) {
  return invalid_arg_error(cat("could not list ", display_path(dir), ": ", os_error_text(err)));
}

Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d.get()) return fail(list_failure(dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end of the listing and on error; only errno, cleared before
    // each call, tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return fail(list_failure(dir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Byte order of the raw names, the shorter first on a common prefix: std::string's comparison.
  std::sort(names.begin(), names.end());
  return names;
}

// "a/b" passes, while "a//b", "a/" and "./a" fail. The loop runs while start <= size so that a
// trailing "/" yields a last, empty segment.
bool bad_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// The ignore file the context uses, if any, read as UTF-8 text.
Result<std::vector<glob::IgnorePattern>> read_ignore_file(const std::filesystem::path& context_dir) {
  for (std::string_view name : kIgnoreFiles) {
    if (!context_path_exists(context_dir, name)) continue;
    const std::filesystem::path path = context_dir / name;
    std::error_code ec;
    // read_regular_file opens with O_NOFOLLOW, so a symlinked ignore file is read through its
    // resolved target. When canonical fails, the plain path is tried and that open reports the
    // error.
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    auto text = read_regular_file(ec ? path : target, kContextCeiling);
    if (!text) {
      const std::string why = text.error().over_limit ? "the file is too large" : text.error().description;
      return fail(invalid_arg_error(cat("could not read ", display_path(path), ": ", why)));
    }
    if (!is_utf8(*text)) {
      return fail(invalid_arg_error(cat("could not read ", display_path(path), ": stream did not contain valid UTF-8")));
    }
    auto patterns = glob::read_ignore_patterns(*text);
    if (!patterns) return fail(invalid_arg_error(cat(display_path(path), ": ", patterns.error())));
    return std::move(*patterns);
  }
  return std::vector<glob::IgnorePattern>{};
}

Error over_ceiling(const WalkState& state, std::string_view relative) {
  return invalid_arg_error(cat("the build context is over ", state.ceiling, " bytes (5 GiB) by ", relative,
                               ", which is S3's limit for the single PutObject the artifact is uploaded with. "
                               "Exclude what the Dockerfile does not copy in .dockerignore."));
}

}  // namespace

Status walk_build_context(WalkState& state, const std::filesystem::path& dir, const std::string& prefix) {
  auto names = list_dir(dir);
  if (!names) return fail(std::move(names).error());
  for (const std::string& file_name : *names) {
    const std::filesystem::path path = dir / file_name;
    if (!is_utf8(file_name)) {
      return fail(invalid_arg_error(cat("the build context holds ", display_path(path),
                                        ", whose name is not UTF-8; a zip entry name is text. Rename it or "
                                        "exclude it in .dockerignore.")));
    }
    const std::string relative = prefix.empty() ? file_name : cat(prefix, "/", file_name);
    // Dockerfile and the ignore files are kept out of the artifact, but only at the root.
    if (prefix.empty() &&
        std::find(std::begin(kRootSkipped), std::end(kRootSkipped), file_name) != std::end(kRootSkipped)) {
      continue;
    }
    struct stat st {};
    // lstat and not stat, so a symlink is seen as itself and is never followed into a directory or
    // a file.
    if (::lstat(path.c_str(), &st) != 0) {
      return fail(invalid_arg_error(cat("could not read ", display_path(path), ": ", os_error_text(errno))));
    }
    const bool excluded = state.ignore.excluded(relative);
    if (S_ISDIR(st.st_mode)) {
      // An excluded directory is still walked when the patterns hold an exception, since a pattern
      // such as "!dir/keep" can bring back a file inside it; each file is then judged on its own.
      if (excluded && !state.ignore.has_exception()) continue;
      if (auto walked = walk_build_context(state, path, relative); !walked) return walked;
    } else if (S_ISLNK(st.st_mode)) {
      if (excluded) continue;
      state.warnings.push_back(cat("skipped ", relative,
                                   ": it is a symlink, which the build artifact cannot carry; copy the file it "
                                   "points to into the context instead"));
    } else if (S_ISREG(st.st_mode)) {
      if (excluded) continue;
      const std::uint64_t before = state.total;
      // Compares the size with the room left, so before + size never overflows, and the
      // subtraction cannot wrap because total never passes ceiling. Example: with ceiling 100 and
      // total 90, an 11-byte file fails because 11 > 10.
      if (static_cast<std::uint64_t>(st.st_size) > state.ceiling - before) return fail(over_ceiling(state, relative));
      // Any execute bit gives 0755, otherwise 0644; all other permission bits are dropped.
      const std::uint32_t mode = (st.st_mode & 0111) ? 0755 : 0644;
      // The size from lstat counts toward the total now, and the later reader refuses the file if
      // its length no longer matches.
      if (state.reading == ContentReading::WhenPacked) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        state.total = before + size;
        state.entries.push_back(
            ContextEntry{relative, {}, mode, size, [path, size] { return open_context_file(path, size); }});
        continue;
      }
      // The room left is the read limit, so a file that grew past it since lstat gets the same
      // ceiling error.
      auto data = read_regular_file(path, state.ceiling - before);
      if (!data) {
        if (data.error().over_limit) return fail(over_ceiling(state, relative));
        return fail(invalid_arg_error(cat("could not read ", display_path(path), ": ", data.error().description)));
      }
      // Counts the bytes actually read, not st_size, since the file may have changed after lstat.
      state.total = before + data->size();
      state.entries.push_back(ContextEntry{relative, std::move(*data), mode});
    } else {
      if (excluded) continue;
      state.warnings.push_back(cat("skipped ", relative,
                                   ": it is not a regular file (a socket, FIFO or device), which the build "
                                   "artifact cannot carry"));
    }
  }
  return {};
}

Result<CollectedInputs> collect_build_context(const std::optional<std::filesystem::path>& context_dir,
                                              const std::optional<std::filesystem::path>& project_dir,
                                              std::uint64_t ceiling, ContentReading reading) {
  CollectedInputs out;
  if (context_dir) {
    struct stat st {};
    // stat follows symlinks, so a context path that is a symlink to a directory is accepted.
    if (::stat(context_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(invalid_arg_error(cat("the build context ", display_path(*context_dir),
                                        " is not a directory. Pass the directory the task's Dockerfile builds "
                                        "from.")));
    }
    auto patterns = read_ignore_file(*context_dir);
    if (!patterns) return fail(std::move(patterns).error());
    WalkState state;
    state.ignore = glob::IgnoreMatcher(std::move(*patterns));
    state.ceiling = ceiling;
    state.reading = reading;
    if (auto walked = walk_build_context(state, *context_dir, ""); !walked) return fail(std::move(walked).error());
    for (const ContextEntry& e : state.entries) {
      // The first bad name fails the whole collection, before any entry is used.
      if (bad_entry_name(e.name)) {
        return fail(invalid_arg_error(cat(quote(e.name),
                                          " is not a build context entry name: it must be a relative path of "
                                          "`/`-separated segments, none empty, `.` or `..`, and no backslash.")));
      }
      if (e.name == kDaemonEntry) {
        return fail(invalid_arg_error(cat("the build context has a file named ", quote(e.name),
                                          " at its root, which would replace the daemon entry the artifact "
                                          "carries. Rename it or exclude it in .dockerignore.")));
      }
    }
    // The walk sorts each directory on its own, which puts a/b before a-b; names sort by their bytes.
    std::sort(state.entries.begin(), state.entries.end(),
              [](const ContextEntry& a, const ContextEntry& b) { return a.name < b.name; });
    out.context = BuildContext{std::move(state.entries), std::move(state.warnings)};
  }
  // Runs whether or not a context directory was given; a failure here fails the whole call, even
  // when the context was collected.
  auto project = check_dependency_ecosystem(project_dir);
  if (!project) return fail(std::move(project).error());
  out.project_files = std::move(*project);
  return out;
}

}  // namespace zz::images
