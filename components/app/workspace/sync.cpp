#include "components/app/workspace/sync.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "components/app/session/exec.hpp"
#include "components/app/session/exec_calls.hpp"
#include "components/app/session/exec_id.hpp"
#include "components/app/session/files.hpp"
#include "components/app/session/upload.hpp"
#include "components/app/workspace/manifest_json.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn_blocking.hpp"
#include "platform/runtime/task.hpp"

namespace zz::workspace {
namespace asio = boost::asio;

namespace {

constexpr TimeSpan kRemovalGrace = TimeSpan::from_secs(30);

// The archive goes to the wire in pieces of about this size, with a few packed ahead: the disk,
// the hashing and the network overlap, and the archive is never held whole.
constexpr std::size_t kPackPiece = 1 << 20;
constexpr std::size_t kPackedPiecesAhead = 4;

using Pieces = rt::Channel<std::string>;
using Digests = std::map<std::string, std::string>;

// The archive as the upload's body: the pieces a producer task packs, in order.
class PackedBody final : public net::BodySource {
 public:
  PackedBody(std::uint64_t length, Pieces::Receiver pieces) : length_(length), pieces_(std::move(pieces)) {}
  std::uint64_t length() const override { return length_; }
  asio::awaitable<Expected<std::string_view, std::string>> next() override {
    auto receiving = pieces_.receive();
    std::optional<std::string> piece = co_await std::move(receiving);
    current_ = piece ? std::move(*piece) : std::string();
    co_return std::string_view(current_);
  }

 private:
  std::uint64_t length_;
  Pieces::Receiver pieces_;
  std::string current_;
};

// Packs on the blocking pool, a piece per job, and hands each piece on; ends the pieces early
// when the pack fails (the body then comes up short and the upload is cut) and stops when the
// body is gone. Answers the digests of the packed files.
asio::awaitable<Expected<Digests, WorkspaceError>> produce_pieces(std::shared_ptr<PackStream> pack,
                                                                 Pieces::Sender pieces, WalkStop stop) {
  for (;;) {
    auto filling = rt::spawn_blocking<Expected<std::optional<std::string>, WorkspaceError>>(
        [pack, stop]() -> Expected<std::optional<std::string>, WorkspaceError> {
          std::string piece;
          piece.reserve(kPackPiece + (64 << 10));
          auto more = pack->fill(piece, kPackPiece, stop);
          if (!more) return unexpected(std::move(more).error());
          if (!*more) return std::optional<std::string>();
          return std::optional<std::string>(std::move(piece));
        });
    Expected<std::optional<std::string>, WorkspaceError> piece = co_await std::move(filling);
    if (!piece) {
      pieces.close();
      co_return unexpected(std::move(piece).error());
    }
    if (!*piece) break;
    auto sending = pieces.send(std::move(**piece));
    if (!co_await std::move(sending)) co_return unexpected(WorkspaceError{std::string(kWalkStopped)});
  }
  pieces.close();
  co_return pack->take_digests();
}

// Uploads the changed members packed as they are sent, and answers the archive's length and the
// digests of the files as they were packed. A pack that fails is the answer even when it made
// the upload fail: it is why the upload was cut.
asio::awaitable<Result<std::pair<std::uint64_t, Digests>>> upload_members(session::DaemonSession session,
                                                                          std::unique_ptr<PackStream> pack) {
  const std::uint64_t length = pack->length();
  auto [sender, receiver] = Pieces::make(kPackedPiecesAhead);
  StopWhenGone stop;
  rt::JoinHandle<Expected<Digests, WorkspaceError>> producer =
      rt::spawn(produce_pieces(std::shared_ptr<PackStream>(std::move(pack)), std::move(sender), stop.stop));
  Status sent;
  {
    auto uploading = session::upload_tar_stream(session, std::string(kGuestWorkspace),
                                                std::make_shared<PackedBody>(length, std::move(receiver)));
    sent = co_await std::move(uploading);
  }
  // The body went with the request, so a producer still packing for it now stops.
  stop.stop.request();
  auto joining = producer.join();
  Expected<Digests, WorkspaceError> packed = (co_await std::move(joining)).into_value();
  if (!packed && packed.error().text != kWalkStopped) co_return fail(error_from_workspace(std::move(packed).error()));
  if (!sent) co_return fail(std::move(sent).error());
  if (!packed) co_return fail(error_from_workspace(std::move(packed).error()));
  co_return std::make_pair(length, std::move(*packed));
}

// The guest's manifest, or none when there is none (or it does not read as one).
asio::awaitable<Result<std::optional<Manifest>>> guest_manifest(session::DaemonSession session) {
  auto reading = session::read_file(std::move(session), std::string(kManifestPath));
  Result<std::string> body = co_await std::move(reading);
  if (!body) {
    if (body.error().wire_kind == WireKind::NotFound) co_return std::optional<Manifest>();
    co_return fail(std::move(body).error());
  }
  auto manifest = read_manifest_json(*body);
  if (!manifest || !lists_only_walked_paths(*manifest)) co_return std::optional<Manifest>();
  co_return std::optional<Manifest>(std::move(*manifest));
}

std::string outcome_text(const session::PollResponse& record) {
  if (!record.outcome) return "still running at the deadline";
  const std::string_view err = codec::trim_blanks(record.outcome->stderr_text);
  if (!err.empty()) return std::string(err);
  if (record.outcome->exit_code) return codec::cat("exit Some(", static_cast<std::int64_t>(*record.outcome->exit_code), ")");
  return "exit None";
}

// The plain deletions, removed by as many `rm -rf --` commands as keep each argument list well under
// the kernel's limit; answers how many were ordered.
asio::awaitable<Result<std::uint64_t>> remove_gone(session::DaemonSession session, std::vector<std::string> paths,
                                                   TimeSpan delete_timeout) {
  const auto ordered = static_cast<std::uint64_t>(paths.size());
  for (std::vector<std::string>& argv : removal_commands(outermost_paths(std::move(paths)))) {
    session::StartRequest request(session::new_exec_id(*session.clock()), std::move(argv));
    request.with_cwd(std::string(kGuestWorkspace));
    request.timeout_sec = delete_timeout.as_secs_f64();
    auto running = session::run_command(session, std::move(request), saturating_add(delete_timeout, kRemovalGrace));
    ZZ_CO_ASSIGN(session::PollResponse record, co_await std::move(running));
    if (record.outcome && record.outcome->exit_code == 0) continue;
    co_return fail(ErrorKind::ExecFailed,
                   codec::cat("the in-guest removal of ", ordered, " deleted path(s) failed: ", outcome_text(record),
                              ". The uploaded members landed; the guest manifest was left as it was, so the next sync "
                              "will order these deletions again."));
  }
  co_return ordered;
}

// Whether every '/'-separated part of `path` passes `keep`.
template <class Keep>
bool every_part(std::string_view path, Keep keep) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    if (!keep(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at))) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

bool walked_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  return every_part(path, [](std::string_view part) { return !part.empty() && part != "." && part != ".."; });
}

// What execve charges for one argument word.
std::size_t argument_cost(std::string_view word) { return word.size() + 1 + sizeof(char*); }

}  // namespace

TreeDiff diff_manifests(const Manifest& guest, const Manifest& local) {
  TreeDiff d;
  for (const auto& [path, digest] : local.files) {
    auto it = guest.files.find(path);
    if (it == guest.files.end() || it->second != digest) d.changed.push_back(path);
  }
  for (const auto& [path, target] : local.symlinks) {
    auto it = guest.symlinks.find(path);
    if (it == guest.symlinks.end() || it->second != target) d.changed.push_back(path);
  }
  for (const std::string& dir : local.dirs) {
    if (!guest.dirs.contains(dir)) d.changed.push_back(dir);
  }
  auto local_has = [&](const std::string& p) {
    return local.files.contains(p) || local.symlinks.contains(p) || local.dirs.contains(p);
  };
  auto consider = [&](const std::string& p) {
    if (p != kManifestName && !local_has(p)) d.gone.push_back(p);
  };
  for (const auto& entry : guest.files) consider(entry.first);
  for (const auto& entry : guest.symlinks) consider(entry.first);
  for (const std::string& dir : guest.dirs) consider(dir);
  std::sort(d.changed.begin(), d.changed.end());
  std::sort(d.gone.begin(), d.gone.end());
  d.gone.erase(std::unique(d.gone.begin(), d.gone.end()), d.gone.end());
  return d;
}

bool is_plain_deletion(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  if (!every_part(path, [](std::string_view part) { return !part.empty() && part != ".."; })) return false;
  // A last part "." names the directory above it: removing it would wedge every later sync.
  return !(path == "." || path.ends_with("/."));
}

bool lists_only_walked_paths(const Manifest& m) {
  for (const auto& [path, digest] : m.files) {
    if (!walked_path(path)) return false;
  }
  for (const auto& [path, target] : m.symlinks) {
    if (!walked_path(path) || target.find('\0') != std::string::npos) return false;
  }
  return std::all_of(m.dirs.begin(), m.dirs.end(), [](const std::string& d) { return walked_path(d); });
}

std::vector<std::string> outermost_paths(std::vector<std::string> sorted) {
  // Byte order puts "a-b" between "a" and "a/b", so the ancestors are looked up, not compared in turn.
  const std::set<std::string_view> all(sorted.begin(), sorted.end());
  auto below_another = [&](std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (all.contains(path.substr(0, slash))) return true;
    }
    return false;
  };
  std::vector<std::string> outermost;
  for (const std::string& path : sorted) {
    if (!below_another(path)) outermost.push_back(path);
  }
  return outermost;
}

std::vector<std::vector<std::string>> removal_commands(const std::vector<std::string>& paths, std::size_t budget) {
  const std::vector<std::string> head{"rm", "-rf", "--"};
  std::size_t head_cost = 0;
  for (const std::string& word : head) head_cost += argument_cost(word);
  std::vector<std::vector<std::string>> commands;
  std::size_t cost = 0;
  for (const std::string& path : paths) {
    if (commands.empty() || (commands.back().size() > head.size() && cost + argument_cost(path) > budget)) {
      commands.push_back(head);
      cost = head_cost;
    }
    commands.back().push_back(path);
    cost += argument_cost(path);
  }
  return commands;
}

asio::awaitable<Result<SyncReport>> sync_workspace(session::DaemonSession session,
                                                   std::shared_ptr<const WorkspaceWalker> walker,
                                                   std::filesystem::path local_dir, bool full, TimeSpan delete_timeout) {
  std::optional<Manifest> guest;
  if (!full) {
    auto reading = guest_manifest(session);
    ZZ_CO_ASSIGN(guest, co_await std::move(reading));
  }
  // Against no manifest every file travels, and is hashed as it is packed: each is read once.
  StopWhenGone scan_stop;
  auto scanning = rt::spawn_blocking<Expected<ScannedTree, WorkspaceError>>(
      [walker, local_dir, hash = guest.has_value(), stop = scan_stop.stop] {
        return walker->scan_tree(local_dir, hash, stop);
      });
  Expected<ScannedTree, WorkspaceError> scanned = co_await std::move(scanning);
  if (!scanned) co_return fail(error_from_workspace(std::move(scanned).error()));
  Manifest& local = scanned->manifest;

  SyncReport report;
  report.full = !guest.has_value();
  TreeDiff diff = diff_manifests(guest.value_or(Manifest{}), local);
  if (diff.changed.empty() && diff.gone.empty() && guest) {
    report.unchanged = true;
    co_return report;
  }

  if (!diff.changed.empty()) {
    auto opened = walker->open_pack(local_dir, *scanned, diff.changed);
    if (!opened) co_return fail(error_from_workspace(std::move(opened).error()));
    auto uploading = upload_members(session, std::move(*opened));
    ZZ_CO_ASSIGN(auto uploaded, co_await std::move(uploading));
    // The manifest names what was sent: a file edited between the scan and its packing is
    // recorded as packed, so the daemon's copy and its digest agree.
    for (auto& [path, digest] : uploaded.second) local.files.insert_or_assign(path, std::move(digest));
    report.uploaded_members = diff.changed.size();
    report.uploaded_bytes = uploaded.first;
  }

  std::vector<std::string> plain;
  for (std::string& path : diff.gone) {
    if (is_plain_deletion(path)) {
      plain.push_back(std::move(path));
    } else {
      ++report.refused_deletions;
    }
  }
  if (!plain.empty()) {
    auto removing = remove_gone(session, std::move(plain), delete_timeout);
    ZZ_CO_ASSIGN(report.deleted, co_await std::move(removing));
  }

  local.version = 1;
  const std::string text = manifest_json(local);
  auto writing = session::upload_file(session, std::string(kManifestPath), {text}, std::nullopt);
  ZZ_CO_CHECK(co_await std::move(writing));
  co_return report;
}

}  // namespace zz::workspace
