/*
 * Checks a project directory for exactly one complete manifest and lockfile pair and reads both
 * files. `check_dependency_ecosystem` tests every ecosystem in `kEcosystems` with
 * `context_path_exists`, refusing a half pair at once and then refusing zero or several complete
 * pairs. Only after one pair is chosen are its two files read with `read_context_file`, which
 * resolves symlinks first and turns any read failure into a Precondition error. The local
 * `OsError` carries the errno as that error's cause, so its text comes from `os_error_text`.
 */
#include "components/edges/images/project_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "components/edges/images/file_read.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::images {
namespace {

using codec::cat;

// The errno is kept as its own cause, so the error can show both the short text and the structured
// `Os { code, message }` form.
struct OsError {
  int err;
};
std::string describe(const OsError& e) { return os_error_text(e.err); }
std::string debug_describe(const OsError& e) { return cat("Os { code: ", e.err, ", message: ", codec::quote(os_error_text(e.err)), " }"); }

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  // The maximum length makes the prefix the whole path, so only undecodable bytes change.
  return json::utf8_lossy_prefix(path.native(), std::numeric_limits<std::size_t>::max());
}

bool context_path_exists(const std::filesystem::path& dir, std::string_view name) {
  struct stat st {};
  // `stat` follows symlinks, so a link to a regular file counts as present. Any failure, such as a
  // missing file or a denied lookup, reads as absent.
  return ::stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_context_file(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = dir / name;
  // Project files are followed through symlinks, as the presence check follows them.
  std::error_code ec;
  // `read_regular_file` does not follow a final symlink, so the resolved target is read instead.
  // If resolving fails, for example on a dangling link, the raw path is read and the reader's own
  // failure text is reported.
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  auto data = read_regular_file(ec ? path : target, std::numeric_limits<std::uint64_t>::max());
  if (!data) {
    const FileReadFailure& f = data.error();
    Error e(ErrorKind::Precondition, cat("could not read ", display_path(path), ": ", f.description));
    // An errno of 0 marks a refusal made by the reader itself, so no OS cause is attached.
    if (f.err != 0) return fail(std::move(e).with_source(OsError{f.err}));
    return fail(std::move(e));
  }
  return std::move(*data);
}

Result<std::optional<ProjectFiles>> check_dependency_ecosystem(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::optional<ProjectFiles>{};
  const std::string shown = display_path(*dir);
  std::vector<Ecosystem> complete;
  for (Ecosystem e : kEcosystems) {
    const EcosystemFiles f = ecosystem_files(e);
    const bool manifest = context_path_exists(*dir, f.manifest);
    const bool lockfile = context_path_exists(*dir, f.lockfile);
    // A half pair fails on the first ecosystem found in `kEcosystems` order, before later
    // ecosystems are looked at.
    if (lockfile && !manifest) {
      return fail(ErrorKind::Precondition,
                  cat(shown, " has ", f.lockfile, " but no ", f.manifest,
                      ": the install step reads both, so the layer could never build. This usually means a "
                      "partial copy of the project."));
    }
    if (manifest && !lockfile) {
      return fail(ErrorKind::Precondition,
                  cat(shown, " has ", f.manifest, " but no ", f.lockfile,
                      ": the environment layer is keyed on the lockfile, so there is nothing to key on. Write "
                      "one with `",
                      f.lock_command, "` and rebuild."));
    }
    if (manifest && lockfile) complete.push_back(e);
  }
  if (complete.empty()) {
    return fail(ErrorKind::Precondition,
                cat(shown,
                    " has no dependency files a project build understands. It looks for one manifest+lockfile "
                    "pair: pyproject.toml+uv.lock, package.json+package-lock.json, or Cargo.toml+Cargo.lock."));
  }
  // The lockfile names follow `kEcosystems` order, for example "uv.lock, Cargo.lock" when both
  // pairs are complete.
  if (complete.size() > 1) {
    std::string names;
    for (Ecosystem e : complete) {
      if (!names.empty()) names += ", ";
      names += ecosystem_files(e).lockfile;
    }
    return fail(ErrorKind::Precondition,
                cat(shown, " has dependency files for more than one ecosystem (", names,
                    "), and one image bakes one environment layer. Name the directory that owns the layer you "
                    "want baked."));
  }
  const EcosystemFiles f = ecosystem_files(complete.front());
  // A failure to read the manifest returns before the lockfile is opened.
  auto manifest = read_context_file(*dir, f.manifest);
  if (!manifest) return fail(std::move(manifest).error());
  auto lockfile = read_context_file(*dir, f.lockfile);
  if (!lockfile) return fail(std::move(lockfile).error());
  return std::optional<ProjectFiles>(ProjectFiles{complete.front(), std::move(*manifest), std::move(*lockfile)});
}

}  // namespace zz::images
