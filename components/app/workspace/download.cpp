#include "components/app/workspace/download.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "components/app/session/files.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn_blocking.hpp"
#include "platform/runtime/task.hpp"

namespace zz::workspace {
namespace asio = boost::asio;

namespace {

// Pieces of the archive between the socket and the extraction: about 2 MiB in flight at most, so
// the archive is never held whole.
constexpr std::size_t kPiecesAhead = 8;
// How often an extraction waiting for bytes looks whether it was asked to stop.
constexpr auto kStopLook = std::chrono::milliseconds(100);

using Pieces = rt::Channel<std::string>;
using Written = Expected<std::vector<WrittenFile>, WorkspaceError>;

// The next piece for the extraction thread, waiting for it there; none at the archive's end; a
// failure when the download broke off or the extraction was asked to stop.
Expected<std::string, std::string> wait_for_piece(Pieces::Receiver& pieces, const std::atomic<bool>& cut,
                                                  const WalkStop& stop) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  auto wake = std::make_shared<Wake>();
  rt::PollTicket ticket;
  for (;;) {
    auto got = pieces.poll_receive(
        [wake] {
          {
            std::lock_guard lock(wake->mutex);
            wake->woken = true;
          }
          wake->cv.notify_one();
        },
        ticket);
    if (got) {
      if (*got) return std::move(**got);
      if (cut.load()) return unexpected(std::string("the download broke off before the archive's end"));
      return std::string();
    }
    std::unique_lock lock(wake->mutex);
    wake->cv.wait_for(lock, kStopLook, [&] { return wake->woken; });
    wake->woken = false;
    if (stop.requested()) {
      lock.unlock();
      pieces.forget(ticket);
      return unexpected(std::string(kWalkStopped));
    }
  }
}

// The download's body, handed to an extraction that starts once a success answer begins.
class ExtractingStream final : public BodyStream {
 public:
  ExtractingStream(std::shared_ptr<const WorkspaceWalker> walker, std::vector<std::string> globs,
                   std::filesystem::path local_dir, WalkStop stop)
      : walker_(std::move(walker)), globs_(std::move(globs)), local_dir_(std::move(local_dir)), stop_(std::move(stop)) {
    auto [sender, receiver] = Pieces::make(kPiecesAhead);
    sender_.emplace(std::move(sender));
    receiver_ = std::make_shared<Pieces::Receiver>(std::move(receiver));
  }
  ~ExtractingStream() override {
    if (!finished_) cut_->store(true);
  }

  asio::awaitable<Status> begin(std::optional<std::uint64_t>) override {
    extraction_.emplace(rt::spawn(extract(walker_, receiver_, globs_, local_dir_, cut_, stop_)));
    receiver_.reset();  // the extraction's alone: when it ends, the sends here fail
    co_return Status();
  }

  asio::awaitable<Status> take(std::string piece) override {
    auto sending = sender_->send(std::move(piece));
    if (co_await std::move(sending)) co_return Status();
    extraction_ended_ = true;
    co_return fail(ErrorKind::Unexpected, "the extraction ended before the archive did");
  }

  // The body is over: whole, or cut short when the download failed.
  void finish(bool whole) {
    cut_->store(!whole);
    finished_ = true;
    sender_.reset();
  }

  std::optional<rt::JoinHandle<Written>>& extraction() { return extraction_; }
  // The extraction stopped taking pieces before the body ended: its failure is why the download did.
  bool extraction_ended() const { return extraction_ended_; }

 private:
  static asio::awaitable<Written> extract(std::shared_ptr<const WorkspaceWalker> walker,
                                          std::shared_ptr<Pieces::Receiver> pieces, std::vector<std::string> globs,
                                          std::filesystem::path local_dir, std::shared_ptr<std::atomic<bool>> cut,
                                          WalkStop stop) {
    auto extracting = rt::spawn_blocking<Written>([walker, pieces = std::move(pieces), globs = std::move(globs),
                                                   local_dir = std::move(local_dir), cut, stop]() mutable {
      auto pull = [pieces, cut, stop] { return wait_for_piece(*pieces, *cut, stop); };
      Written written = walker->extract_arriving_archive(std::move(pull), globs, local_dir, stop);
      pieces.reset();
      return written;
    });
    co_return co_await std::move(extracting);
  }

  std::shared_ptr<const WorkspaceWalker> walker_;
  std::vector<std::string> globs_;
  std::filesystem::path local_dir_;
  WalkStop stop_;
  std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<Pieces::Sender> sender_;
  std::shared_ptr<Pieces::Receiver> receiver_;
  std::optional<rt::JoinHandle<Written>> extraction_;
  bool extraction_ended_ = false;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<Result<std::vector<WrittenFile>>> download_workspace_dir(session::DaemonSession session,
                                                                         std::shared_ptr<const WorkspaceWalker> walker,
                                                                         std::string remote,
                                                                         std::filesystem::path local_dir,
                                                                         std::vector<std::string> globs) {
  StopWhenGone guard;
  auto stream = std::make_shared<ExtractingStream>(walker, std::move(globs), std::move(local_dir), guard.stop);
  auto fetching = session::download_tar_stream(std::move(session), std::move(remote), stream);
  Status fetched = co_await std::move(fetching);
  stream->finish(fetched.has_value());
  if (!stream->extraction()) {
    // No success answer began: nothing was extracted.
    if (!fetched) co_return fail(std::move(fetched).error());
    co_return std::vector<WrittenFile>();
  }
  auto joining = stream->extraction()->join();
  Written written = (co_await std::move(joining)).into_value();
  if (!written && stream->extraction_ended()) co_return fail(error_from_workspace(std::move(written).error()));
  if (!fetched) co_return fail(std::move(fetched).error());
  if (!written) co_return fail(error_from_workspace(std::move(written).error()));
  co_return std::move(*written);
}

}  // namespace zz::workspace
