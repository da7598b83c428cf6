// The Session methods that move single files, tar trees and whole directories. Paths are the VM's
// and pass through unchanged; upload bytes are read in place, and a download is written straight
// into the bytes object it answers.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/files/bytes_sink.hpp"
#include "bindings/py/files/files.hpp"
#include "bindings/py/runtime.hpp"
#include "components/app/session/files.hpp"
#include "components/app/session/upload.hpp"
#include "components/app/workspace/download.hpp"
#include "components/core/prelude/duration.hpp"
#include "components/wiring/session/workspace_walker.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

// Used by sync_dir when delete_timeout is None, so a call without it gives each VM-side removal a
// 60-second deadline.
constexpr double kDefaultDeleteTimeoutSeconds = 60.0;

// ---- uploads ----

// The caller's bytes object outlives the work in both forms (an awaited one's task holds it until
// it ends), so its buffer is sent in place.
asio::awaitable<Status> upload_file_body(const SessionHandle& self, std::string path, BytesView data,
                                         std::optional<std::string> mode) {
  // path and mode are moved into the lambda, so it owns them after this function returns. Only the
  // raw buffer view is taken from data and wrapped as {view} at the call, so no byte is copied.
  return on_live<void>(clone_session_handle(self),
                       [path = std::move(path), view = data.data, mode = std::move(mode)](session::DaemonSession s) {
                         return session::upload_file(std::move(s), path, {view}, mode);
                       });
}

// Same shape as upload_file_body but with no mode: the lambda owns the remote path and only views
// the archive's buffer.
asio::awaitable<Status> upload_tar_body(const SessionHandle& self, std::string remote, BytesView archive) {
  return on_live<void>(clone_session_handle(self), [remote = std::move(remote), view = archive.data](session::DaemonSession s) {
    return session::upload_tar(std::move(s), remote, {view});
  });
}

// ---- downloads ----

BytesDownload guest_file_download(const SessionHandle& self, std::string path, std::optional<std::uint64_t> start_line,
                                  std::optional<std::uint64_t> end_line) {
  // Nothing is sent here. The returned callable starts the request only when download_bytes or
  // download_bytes_async calls it with a sink. It owns a cloned session handle and its own copies
  // of path and bounds, so it stays valid after this function returns.
  return [handle = clone_session_handle(self), path = std::move(path), start_line,
          end_line](std::shared_ptr<BodySink> sink) {
    // path and the bounds are copied, not moved, into the inner lambda because the outer lambda's
    // call operator is not mutable, which makes its captures const. The sink is shared with the
    // inner lambda so the session call can write the body into it.
    return on_live<std::string>(handle, [path, start_line, end_line, sink](session::DaemonSession s) {
      // The line bounds pass through unchanged, and either may be nullopt.
      return session::download_guest_file(std::move(s), path, start_line, end_line, sink);
    });
  };
}

// The blocking form: download_bytes runs the deferred download and returns the bytes object as a
// Ref.
Ref download_file_body(const SessionHandle& self, std::string path, std::optional<std::uint64_t> start_line,
                       std::optional<std::uint64_t> end_line) {
  return download_bytes(guest_file_download(self, std::move(path), start_line, end_line));
}

// Builds the same deferred download as download_file_body, so both forms send an identical request
// and differ only in how the result is handed back.
std::unique_ptr<PendingOperation> download_file_async_body(const SessionHandle& self, std::string path,
                                                           std::optional<std::uint64_t> start_line,
                                                           std::optional<std::uint64_t> end_line) {
  return download_bytes_async(guest_file_download(self, std::move(path), start_line, end_line));
}

// Same deferred shape as guest_file_download, with the remote tree's path as its only argument.
BytesDownload tar_download(const SessionHandle& self, std::string remote) {
  return [handle = clone_session_handle(self), remote = std::move(remote)](std::shared_ptr<BodySink> sink) {
    return on_live<std::string>(handle, [remote, sink](session::DaemonSession s) {
      return session::download_tar(std::move(s), remote, sink);
    });
  };
}

// Blocking form of the tar download, returning the bytes object as a Ref.
Ref download_tar_body(const SessionHandle& self, std::string remote) {
  return download_bytes(tar_download(self, std::move(remote)));
}

// Awaitable form, built from the same deferred download as download_tar_body.
std::unique_ptr<PendingOperation> download_tar_async_body(const SessionHandle& self, std::string remote) {
  return download_bytes_async(tar_download(self, std::move(remote)));
}

// session::file_exists produces the answer; this function only gives the lambda ownership of the
// path and hands it to on_live.
asio::awaitable<Result<bool>> file_exists_body(const SessionHandle& self, std::string path) {
  return on_live<bool>(clone_session_handle(self), [path = std::move(path)](session::DaemonSession s) {
    return session::file_exists(std::move(s), path);
  });
}

// ---- directories ----

asio::awaitable<Result<std::vector<WrittenFile>>> download_dir_body(const SessionHandle& self, std::string remote,
                                                                     std::filesystem::path local_dir,
                                                                     std::vector<std::string> globs) {
  // remote, local_dir and globs are moved into the lambda, so the caller's values need not outlive
  // the call.
  return on_live<std::vector<WrittenFile>>(
      clone_session_handle(self),
      [remote = std::move(remote), local_dir = std::move(local_dir), globs = std::move(globs)](session::DaemonSession s) {
        // system_workspace_walker() is called inside the lambda, each time it runs, not once when
        // the method is set up.
        return workspace::download_workspace_dir(std::move(s), system_workspace_walker(), remote, local_dir, globs);
      });
}

// Not a coroutine, so the steps before on_live run as soon as the method is called and a bad
// delete_timeout fails before any work starts.
asio::awaitable<Result<workspace::SyncReport>> sync_dir_body(const SessionHandle& self, std::filesystem::path local_dir,
                                                             bool full, std::optional<double> delete_timeout) {
  // None becomes 60.0 before conversion. For example, delete_timeout=2.5 gives a 2.5-second
  // TimeSpan, and a value that duration_of_secs_f64 rejects gives an error instead.
  auto timeout = duration_of_secs_f64(delete_timeout.value_or(kDefaultDeleteTimeoutSeconds));
  // raise_error runs before on_live is called, so the session is never touched when the timeout
  // cannot be converted.
  if (!timeout) raise_error(std::move(timeout).error());
  return on_live<workspace::SyncReport>(
      clone_session_handle(self), [local_dir = std::move(local_dir), full, wait = *timeout](session::DaemonSession s) {
        // full and the converted deadline are captured by value, and the walker is obtained on
        // each run, as in download_dir_body.
        return workspace::sync_workspace(std::move(s), system_workspace_walker(), local_dir, full, wait);
      });
}

// Each doc string opens with "name($self, ...)\n--\n\n", the form from which CPython reads a text
// signature. The rest of the string becomes the docstring.
constexpr const char* kUploadFileDoc =
    "upload_file($self, path, data, *, mode=None)\n--\n\n"
    "Writes one file, creating parents.\n"
    "\n"
    "`mode` is an octal string such as `\"0755\"`: that is the daemon's shape, and an integer\n"
    "would be ambiguous between 0o755 and 755. When the daemon runs its workload as a\n"
    "non-root default user, the upload is staged so that the file lands as that user: it\n"
    "refuses a symbolic link anywhere on the path and installs a new inode (a hard link to\n"
    "the old file keeps the old bytes), with `mode` or the daemon's default.";

// The archive bytes are passed to session::upload_tar as they are and are not read here.
constexpr const char* kUploadTarDoc =
    "upload_tar($self, remote, archive)\n--\n\n"
    "Extracts pre-built tar bytes under `remote`.\n"
    "\n"
    "The argument is bytes rather than a local path because packing a directory is the\n"
    "caller's job: the symlink and permission decisions in a pack belong to whoever knows\n"
    "what the tree means.";

// The range checks this text describes are not made in this file: the line bounds reach
// session::download_guest_file as given.
constexpr const char* kDownloadFileDoc =
    "download_file($self, path, *, start_line=None, end_line=None)\n--\n\n"
    "Reads one file, or lines `start_line` through `end_line` of it.\n"
    "\n"
    "The range is 1-based and inclusive, and the daemon slices the file, so lines 40 to 60\n"
    "of a large log travel alone. Either bound may be `None` (line 1, through EOF); an\n"
    "`end_line` past the last line reads through EOF; line 0 or an end before the start\n"
    "raises `InvalidArgError` before any request.";

constexpr const char* kDownloadTarDoc = "download_tar($self, remote)\n--\n\nThe raw tar bytes of a remote tree.";

}  // namespace

ZZ_DEFINITION void define_session_files(ClassDef<SessionHandle>& c) {
  // method_and_twin builds the blocking method and its awaitable twin from one body, and every
  // awaitable here is registered with OnCancel::Abort.
  c.method_and_twin<&upload_file_body, OnCancel::Abort>(kUploadFileDoc);
  c.method_and_twin<&upload_tar_body, OnCancel::Abort>(kUploadTarDoc);
  // The downloads are registered in two separate calls because their blocking and awaitable bodies
  // return different types (Ref and PendingOperation).
  c.method<&download_file_body>(kDownloadFileDoc);
  // twin_doc derives the awaitable's doc from the blocking one's. nullptr stands where the other
  // registrations pass a second text.
  c.awaitable<&download_file_async_body, OnCancel::Abort>(twin_doc(kDownloadFileDoc, nullptr));
  c.method<&download_tar_body>(kDownloadTarDoc);
  c.awaitable<&download_tar_async_body, OnCancel::Abort>(twin_doc(kDownloadTarDoc, nullptr));
  c.method_and_twin<&file_exists_body, OnCancel::Abort>(
      "file_exists($self, path)\n--\n\nWhether a path exists, distinguishing absence from every other refusal.");
  // The second text describes where the awaited form does its local work.
  c.method_and_twin<&download_dir_body, OnCancel::Abort>(
      "download_dir($self, remote, local_dir, globs)\n--\n\n"
      "Brings the files of a directory in the VM back under `local_dir`: the regular files\n"
      "`globs` select, and nothing else.\n"
      "\n"
      "The daemon packs `remote`, and the archive describes the VM's filesystem, where\n"
      "untrusted work runs. So only regular-file members that match a glob are written,\n"
      "never under `.git` whatever the globs say, and never outside `local_dir`. A symlink,\n"
      "a special file or a member that climbs out with `../` is skipped, not refused. The\n"
      "single glob `**` brings every regular file back. Returns what was written. A local\n"
      "directory that cannot be written to raises `InvalidArgError`.",
      "The local writes run on the shared runtime, not on the event loop.");
  c.method_and_twin<&sync_dir_body, OnCancel::Abort>(
      "sync_dir($self, local_dir, *, full=False, delete_timeout=None)\n--\n\n"
      "Syncs `local_dir` into the VM's `/workspace` once, uploading only what changed.\n"
      "\n"
      "The same pass `kestrun sync` runs: the local tree is hashed and diffed against the\n"
      "manifest the last sync left in the VM, the changed members travel as one archive,\n"
      "the paths gone locally are removed in the VM by `rm` (a gone directory whole, and\n"
      "as many commands as keep each command line short), each with the deadline\n"
      "`delete_timeout` (60 seconds when `None`), and the manifest is rewritten. A\n"
      "manifest that lists a path no local tree could hold counts as none, so the pass\n"
      "is a full one. `full=True` ignores the manifest and uploads everything. `.git`, `target`,\n"
      "`node_modules` and `.venv` never travel. A tree over the daemon's budgets raises\n"
      "`InvalidArgError` before anything is sent. A change of mode alone is seen only with\n"
      "`full=True`: unchanged contents are recognised by digest.",
      "The hashing and the local reads run on the shared runtime, not on the event loop.");
}

}  // namespace zz::py
