// The archive of a sync's members made a piece at a time, for the wire. Its length was announced
// from the scan before any file was read, so a member must be packed exactly as the scan measured
// it: a file that changed size, a link whose target changed length or an entry of another type
// fails the pack rather than be written other than announced (the upload is then cut short and
// the daemon keeps none of it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "components/edges/workspace/fs_workspace.hpp"
#include "components/edges/workspace/sha256_hex.hpp"
#include "components/edges/workspace/tree_walk.hpp"
#include "platform/archive/tar_writer.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/codec/text.hpp"

namespace zz::edges {
namespace {

using archive::TarHeader;

// The largest read pack_file_piece asks for. buffer_ is allocated once at this size and reused for
// every file.
constexpr std::size_t kReadPiece = 256 * 1024;

// One member as open_pack planned it. The kind comes from the manifest set that holds the name,
// and the length comes from the scan (0 for directories or a name the scan gave no length).
struct Planned {
  std::string name;
  TarHeader::Kind kind = TarHeader::Kind::File;
  std::uint64_t length = 0;  // a file's size, a link target's bytes
};

// Produces the archive on demand. Each fill call advances member by member, and the writer's
// callback appends whatever it emits to the string fill was given, through out_. open_writer must
// succeed before the first fill, since fill dereferences writer_.
class FsPackStream final : public PackStream {
 public:
  FsPackStream(std::filesystem::path root, std::vector<Planned> members, std::uint64_t length)
      : root_(std::move(root)), members_(std::move(members)), length_(length), buffer_(new char[kReadPiece]) {}

  // The callback counts every emitted byte in produced_, so fill can compare the total with the
  // announced length once the writer finishes.
  Expected<void, WorkspaceError> open_writer() {
    auto w = archive::TarWriter::open_into([this](std::string_view bytes) {
      // Outside fill there is nowhere to put bytes: a writer dropped unfinished flushes what it
      // held, and nobody wants it.
      if (out_ == nullptr) return;
      produced_ += bytes.size();
      out_->append(bytes);
    });
    if (!w) return unexpected(WorkspaceError{"finishing the archive: " + w.error()});
    writer_.emplace(std::move(*w));
    return {};
  }

  std::uint64_t length() const override { return length_; }

  // Returns true while bytes were produced, including on the call that finishes the archive, and
  // false on every call after that. The loop checks want only between steps, so out can end longer
  // than want by what one step wrote.
  Expected<bool, WorkspaceError> fill(std::string& out, std::size_t want, const WalkStop& stop) override {
    if (done_) return false;
    out_ = &out;
    // Clears out_ on every exit path, error returns included, so the callback never holds a
    // caller's string after fill returns.
    struct Unset {
      std::string*& out;
      ~Unset() { out = nullptr; }
    } unset{out_};
    // An open file is drained piece by piece before the next member begins. The stop request is
    // checked only between members, so a file already begun is packed to its end.
    while (out.size() < want) {
      if (file_) {
        if (auto more = pack_file_piece(); !more) return unexpected(std::move(more).error());
        continue;
      }
      if (next_ == members_.size()) {
        if (auto finished = writer_->finish(); !finished) {
          return unexpected(WorkspaceError{"finishing the archive: " + finished.error()});
        }
        // done_ is set before the length check, so a mismatch is reported once and later calls
        // return false.
        done_ = true;
        if (produced_ != length_) {
          return unexpected(WorkspaceError{codec::cat("finishing the archive: it came to ", produced_,
                                                      " bytes where the scan measured ", length_)});
        }
        break;
      }
      if (stop.requested()) return unexpected(WorkspaceError{std::string(kWalkStopped)});
      // next_ advances before the member is begun, so a failing member is not begun again by a
      // later call.
      if (auto begun = begin_member(members_[next_++]); !begun) return unexpected(std::move(begun).error());
    }
    return true;
  }

  std::map<std::string, std::string> take_digests() override { return std::move(digests_); }

 private:
  // scanned is the size the header announced. left counts down from it as reads are written, and
  // name keys the file's digest in digests_.
  struct OpenFile {
    UniqueFd fd;
    std::filesystem::path full;
    std::string name;
    std::uint64_t scanned = 0;
    std::uint64_t left = 0;
  };

  // The header is built from a fresh lstat of the path listed_member_path finds, but the kind is
  // the one the scan planned, and a mismatch fails. Directories and links become header-only
  // members here, while a file is opened and left for pack_file_piece.
  Expected<void, WorkspaceError> begin_member(const Planned& m) {
    const std::filesystem::path full = listed_member_path(root_, m.name);
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) return unexpected(packing_failure(full, os_error_text(errno)));
    TarHeader h;
    h.name = m.name;
    // Keeps the permission bits plus setuid, setgid and sticky; the file-type bits are dropped,
    // since the header's kind carries the type.
    h.mode = st.st_mode & 07777;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.mtime = st.st_mtim.tv_sec;
    h.kind = m.kind;
    const bool same_type = (m.kind == TarHeader::Kind::File && S_ISREG(st.st_mode)) ||
                           (m.kind == TarHeader::Kind::Directory && S_ISDIR(st.st_mode)) ||
                           (m.kind == TarHeader::Kind::Symlink && S_ISLNK(st.st_mode));
    if (!same_type) return unexpected(packing_failure(full, "the entry changed type since the scan; run the sync again"));
    if (m.kind == TarHeader::Kind::File) return begin_file(std::move(h), full, st, m.length);
    if (m.kind == TarHeader::Kind::Symlink) {
      // One byte more than the scanned length, because readlink truncates silently. If the scan
      // measured 5 and the target is now 7 bytes, readlink fills 6, and 6 != 5 fails the member
      // instead of packing a cut target.
      std::string target(m.length + 1, '\0');
      const ssize_t n = readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return unexpected(packing_failure(full, os_error_text(errno)));
      if (static_cast<std::uint64_t>(n) != m.length) {
        return unexpected(packing_failure(full, "the link changed since the scan; run the sync again"));
      }
      target.resize(static_cast<std::size_t>(n));
      h.link_target = std::move(target);
    }
    if (auto b = writer_->begin_member(h); !b) return unexpected(packing_failure(full, b.error()));
    if (auto e = writer_->end_member(); !e) return unexpected(packing_failure(full, e.error()));
    return {};
  }

  // Opens the file checked to be the entry just looked at, with the size the scan measured.
  Expected<void, WorkspaceError> begin_file(TarHeader h, const std::filesystem::path& full, const struct stat& seen,
                                            std::uint64_t scanned) {
    // O_NOFOLLOW makes a link put in place after the lstat fail to open instead of packing
    // whatever it points at.
    UniqueFd fd(open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(packing_failure(full, os_error_text(errno)));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return unexpected(packing_failure(full, os_error_text(errno)));
    // Comparing device and inode with the earlier lstat catches a different file renamed into the
    // path between the two calls.
    if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
      return unexpected(packing_failure(full, "the entry changed while packing"));
    }
    if (static_cast<std::uint64_t>(st.st_size) != scanned) return unexpected(changed_size(full, scanned, st.st_size));
    // Equal to st_size at this point. The header carries the same number open_pack used to compute
    // the announced length.
    h.size = scanned;
    if (auto b = writer_->begin_member(h); !b) return unexpected(packing_failure(full, b.error()));
    if (!hasher_.ok()) return unexpected(packing_failure(full, "the digest could not be set up"));
    // A set file_ makes fill route every following step to pack_file_piece until the member ends.
    file_.emplace(OpenFile{std::move(fd), full, h.name, scanned, scanned});
    return {};
  }

  static WorkspaceError changed_size(const std::filesystem::path& full, std::uint64_t scanned, std::uint64_t now) {
    return packing_failure(full, codec::cat("the file changed size since the scan (", scanned, " bytes then, ", now,
                                    " now), so the archive was stopped before its end; run the sync again once "
                                    "the file is settled"));
  }

  // One read of the open file into the archive; the member ends when the scanned size is in.
  Expected<void, WorkspaceError> pack_file_piece() {
    OpenFile& f = *file_;
    if (f.left > 0) {
      // For a 600 KiB file, the reads ask for 256, 256 and 88 KiB, and then the one-byte probe
      // below runs once left reaches 0.
      const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(f.left, kReadPiece));
      const ssize_t n = read(f.fd.get(), buffer_.get(), ask);
      if (n < 0) {
        // An interrupted read makes no progress, and fill's loop simply calls again.
        if (errno == EINTR) return {};
        return unexpected(packing_failure(f.full, os_error_text(errno)));
      }
      // End of file before the scanned size means the file shrank. The current size is reported,
      // or 0 if fstat fails.
      if (n == 0) {
        struct stat st {};
        const std::uint64_t now = fstat(f.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        return unexpected(changed_size(f.full, f.scanned, now));
      }
      const std::string_view bytes(buffer_.get(), static_cast<std::size_t>(n));
      // The hash is fed exactly the bytes written to the archive, so the digest describes what was
      // sent.
      hasher_.update(bytes);
      if (auto d = writer_->write_data(bytes); !d) return unexpected(packing_failure(f.full, d.error()));
      f.left -= static_cast<std::uint64_t>(n);
      return {};
    }
    // Whole as scanned: a byte more means it grew meanwhile, and what was sent is not the file.
    char extra = 0;
    ssize_t n = 0;
    do n = read(f.fd.get(), &extra, 1);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      struct stat st {};
      const std::uint64_t now = fstat(f.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      return unexpected(changed_size(f.full, f.scanned, now));
    }
    if (auto e = writer_->end_member(); !e) return unexpected(packing_failure(f.full, e.error()));
    // Keyed by the member's relative name. finish also restarts the hasher for the next file.
    digests_.insert_or_assign(std::move(f.name), hasher_.finish());
    file_.reset();
    return {};
  }

  std::filesystem::path root_;
  std::vector<Planned> members_;
  std::uint64_t length_;
  std::unique_ptr<char[]> buffer_;
  std::optional<archive::TarWriter> writer_;
  // Non-null only while fill runs. produced_ counts every byte the writer emitted, and next_
  // indexes the next member of members_ to begin.
  std::string* out_ = nullptr;
  std::uint64_t produced_ = 0;
  std::size_t next_ = 0;
  std::optional<OpenFile> file_;
  Sha256Hex hasher_;
  std::map<std::string, std::string> digests_;
  bool done_ = false;
};

}  // namespace

// Sorts the names so the members go out in sorted order, picks each kind by checking files, then
// links, then directories, and adds each member's length to the closing length. A name in none of
// those sets fails before anything is opened. For a member, only a link contributes a target
// length and only a file contributes a data size.
Expected<std::unique_ptr<PackStream>, WorkspaceError> FsWorkspace::open_pack(const std::filesystem::path& root,
                                                                             const ScannedTree& scan,
                                                                             std::vector<std::string> members) const {
  std::sort(members.begin(), members.end());
  std::vector<Planned> planned;
  planned.reserve(members.size());
  std::uint64_t length = archive::TarWriter::kClosingLength;
  for (std::string& name : members) {
    Planned p;
    const Manifest& m = scan.manifest;
    if (m.files.contains(name)) {
      p.kind = TarHeader::Kind::File;
    } else if (m.symlinks.contains(name)) {
      p.kind = TarHeader::Kind::Symlink;
    } else if (m.dirs.contains(name)) {
      p.kind = TarHeader::Kind::Directory;
    } else {
      return unexpected(packing_failure(listed_member_path(root, name), "the scan did not list it"));
    }
    if (auto it = scan.lengths.find(name); it != scan.lengths.end()) p.length = it->second;
    const std::size_t target = p.kind == TarHeader::Kind::Symlink ? static_cast<std::size_t>(p.length) : 0;
    const std::uint64_t size = p.kind == TarHeader::Kind::File ? p.length : 0;
    length += archive::TarWriter::member_length(p.kind, name.size(), target, size);
    p.name = std::move(name);
    planned.push_back(std::move(p));
  }
  // The writer is opened last, so a writer that cannot be set up fails open_pack rather than the
  // first fill.
  auto stream = std::make_unique<FsPackStream>(root, std::move(planned), length);
  if (auto opened = stream->open_writer(); !opened) return unexpected(std::move(opened).error());
  return std::unique_ptr<PackStream>(std::move(stream));
}

}  // namespace zz::edges
