#include "bindings/py/files/bytes_sink.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/loop_inbox.hpp"
#include "bindings/py/runtime.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"

namespace zz::py {
namespace asio = boost::asio;

namespace {

using Room = Result<std::span<char>>;

// The bytes object of one download. Its reference is taken and given up only with the lock held;
// the sink itself may be dropped on any thread (the transfer holds it too), so it never releases
// the object on its own.
class BytesSink : public BodySink {
 public:
  // With the lock: the download's bytes: the object the body went into, else a copy of `body`.
  Ref finish(const std::string& body) {
    if (bytes_) return Ref::steal(std::exchange(bytes_, nullptr));
    return Ref::check(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
  }
  // With the lock: the object, if one was made, now the caller's to release.
  PyObject* release() { return std::exchange(bytes_, nullptr); }

 protected:
  // With the lock: a new bytes object of `length` bytes, not yet filled, kept here; its storage.
  Room allocate(std::uint64_t length) {
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (!made) {
      PyErr_Clear();
      return fail(ErrorKind::Unexpected, codec::cat("could not set aside ", length, " bytes for the download"));
    }
    bytes_ = made;
    return std::span<char>(PyBytes_AsString(made), static_cast<std::size_t>(length));
  }

 private:
  PyObject* bytes_ = nullptr;
};

// Blocking: block_on runs the download on the calling thread between its waits, so the room is
// made there, with the lock taken back for the allocation alone.
class CallerBytesSink final : public BytesSink {
 public:
  explicit CallerBytesSink(PyThreadState* caller) : caller_(caller), thread_(std::this_thread::get_id()) {}

  asio::awaitable<Room> room_for(std::uint64_t length) override {
    if (std::this_thread::get_id() != thread_) {
      co_return fail(ErrorKind::Unexpected, "a blocking download's memory can only be made on the calling thread");
    }
    reenter_interpreter(caller_);
    Room room = allocate(length);
    PyEval_SaveThread();
    co_return room;
  }

 private:
  PyThreadState* caller_;
  std::thread::id thread_;
};

Error dropped() { return Error(ErrorKind::Unexpected, "the download was dropped before its body was read"); }

// Awaited: the transfer asks, and the loop's thread makes the room at the coroutine's next step.
class LoopBytesSink final : public BytesSink {
 public:
  explicit LoopBytesSink(std::function<void()> wake) : wake_(std::move(wake)) {}

  asio::awaitable<Room> room_for(std::uint64_t length) override {
    auto [reply, answer] = rt::OneShot<Room>::make();
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) co_return fail(dropped());
      asked_.emplace(Asked{length, std::move(reply)});
    }
    wake_();
    auto answering = answer.receive();
    std::optional<Room> room = co_await std::move(answering);
    if (!room) co_return fail(dropped());
    co_return std::move(*room);
  }

  // With the lock, on the loop's thread: answers a request for room, if one is waiting.
  void serve() {
    std::optional<Asked> asked;
    {
      std::lock_guard lock(mutex_);
      asked.swap(asked_);
    }
    if (asked) asked->reply.send(allocate(asked->length));
  }

  // No room is made any more: a waiting request gets nothing, a later one is refused.
  void abandon() {
    std::optional<Asked> asked;
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    asked.swap(asked_);
  }

 private:
  struct Asked {
    std::uint64_t length;
    rt::OneShot<Room>::Sender reply;
  };
  std::function<void()> wake_;
  std::mutex mutex_;
  std::optional<Asked> asked_;
  bool abandoned_ = false;
};

// The awaited download: one task runs the transfer; the coroutine's steps make its room and answer
// its bytes.
class DownloadOperation final : public PendingOperation {
 public:
  explicit DownloadOperation(BytesDownload download) : download_(std::move(download)) {}

  ~DownloadOperation() override {
    if (!sink_) return;
    sink_->abandon();
    PyObject* bytes = sink_->release();
    if (task_.valid() && !task_.is_finished()) {
      task_.abort();
      // The transfer may still be writing into the object.
      if (bytes) hold_until_finished(task_, inbox_, {bytes});
    } else {
      release_reference(bytes);
    }
    task_.detach();
  }

  void start(std::function<void()> wake) override {
    inbox_ = LoopInbox::of_running_loop();
    sink_ = std::make_shared<LoopBytesSink>(wake);
    task_ = rt::spawn(download_(sink_));
    task_.on_complete(std::move(wake));
  }

  std::optional<Ref> poll() override {
    if (task_.is_finished()) {
      auto outcome = task_.try_take();
      if (!outcome) return std::nullopt;
      Result<std::string> got = std::move(*outcome).into_value();
      if (!got) raise_error(std::move(got).error());
      return sink_->finish(*got);
    }
    sink_->serve();
    return std::nullopt;
  }

 private:
  BytesDownload download_;
  std::shared_ptr<LoopInbox> inbox_;
  std::shared_ptr<LoopBytesSink> sink_;
  rt::JoinHandle<Result<std::string>> task_;
};

}  // namespace

Ref download_bytes(BytesDownload download) {
  std::shared_ptr<CallerBytesSink> sink;
  // Every way out, a failure or a panic included, comes back here with the lock held.
  struct Release {
    std::shared_ptr<CallerBytesSink>& sink;
    ~Release() {
      if (sink) release_reference(sink->release());
    }
  } release{sink};
  // The state PyEval_SaveThread will give when py::block_on lets go of the lock.
  sink = std::make_shared<CallerBytesSink>(PyThreadState_Get());
  Result<std::string> got = py::block_on(download(sink));
  if (!got) raise_error(std::move(got).error());
  return sink->finish(*got);
}

std::unique_ptr<PendingOperation> download_bytes_async(BytesDownload download) {
  return std::make_unique<DownloadOperation>(std::move(download));
}

}  // namespace zz::py
