// ExecStream: the pump that feeds it, blocking and awaited receives, and the conversion of its items.
#include "bindings/py/exec/exec_stream.hpp"

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pump_exec_stream(session::ExecRef ref, session::ExecStreamSettings settings,
                                       StreamChannel::Sender tx) {
  auto stream = session::stream_exec_events(std::move(ref), settings);
  for (;;) {
    auto reading = stream.next();
    std::optional<StreamItem> item = co_await std::move(reading);
    if (!item) co_return;
    const bool last = !*item || std::holds_alternative<session::ExitEvent>(**item);
    auto sending = tx.send(std::move(*item));
    const bool sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
}

// One receive with the mutex held: a ready item, else a wait for the next (nothing at the end).
asio::awaitable<std::optional<StreamItem>> next_stream_item(std::shared_ptr<StreamReceiver> r) {
  auto locking = r->mutex.lock();
  rt::AsyncMutex::Guard guard = co_await std::move(locking);
  if (auto ready = r->take_ready()) co_return ready;
  auto receiving = r->receiver.receive();
  co_return co_await std::move(receiving);
}

// What an awaited receive and its task share. The task keeps the mutex until the coroutine takes
// the item, so items leave in order even when a receive is abandoned with its item in hand.
struct RecvState {
  std::mutex mutex;
  bool abandoned = false;
  bool ready = false;
  std::optional<StreamItem> item;  // nothing when ready: the end
  std::optional<rt::AsyncMutex::Guard> guard;
};

asio::awaitable<void> recv_task(std::shared_ptr<StreamReceiver> r, std::shared_ptr<RecvState> s,
                                std::function<void()> wake) {
  auto locking = r->mutex.lock();
  rt::AsyncMutex::Guard guard = co_await std::move(locking);
  std::optional<StreamItem> item = r->take_ready();
  if (!item) {
    auto receiving = r->receiver.receive();
    item = co_await std::move(receiving);
  }
  {
    std::lock_guard lock(s->mutex);
    if (s->abandoned) {
      if (item) {
        std::lock_guard stash(r->stash_mutex);
        r->stash = std::move(item);
      }
      co_return;
    }
    s->ready = true;
    s->item = std::move(item);
    s->guard.emplace(std::move(guard));
  }
  wake();
}

// The coroutine of one `__anext__`: an item already there is answered at its first step; otherwise
// a task waits for it. Dropped before it answered, it leaves the item for the next receive.
class StreamRecv final : public PendingOperation {
 public:
  explicit StreamRecv(std::shared_ptr<StreamReceiver> receiver) : receiver_(std::move(receiver)) {}

  ~StreamRecv() override {
    std::optional<StreamItem> back;
    std::optional<rt::AsyncMutex::Guard> guard;
    {
      std::lock_guard lock(state_->mutex);
      state_->abandoned = true;
      back.swap(state_->item);
      guard.swap(state_->guard);
    }
    if (back) {
      std::lock_guard stash(receiver_->stash_mutex);
      receiver_->stash = std::move(back);
    }
    guard.reset();
    if (task_.valid() && !task_.is_finished()) task_.abort();
    task_.detach();
  }

  void start(std::function<void()> wake) override {
    if (auto guard = receiver_->mutex.try_lock()) {
      std::optional<StreamItem> ready = receiver_->take_ready();
      if (ready || receiver_->receiver.finished()) {
        std::lock_guard lock(state_->mutex);
        state_->ready = true;
        state_->item = std::move(ready);
        return;
      }
    }
    task_ = rt::spawn(recv_task(receiver_, state_, std::move(wake)));
  }

  std::optional<Ref> poll() override {
    std::optional<StreamItem> item;
    std::optional<rt::AsyncMutex::Guard> guard;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->ready) return std::nullopt;
      item.swap(state_->item);
      guard.swap(state_->guard);
    }
    guard.reset();
    std::optional<Ref> converted = stream_item_to_python(std::move(item));
    if (!converted) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw PythonError{};
    }
    return converted;
  }

 private:
  std::shared_ptr<StreamReceiver> receiver_;
  std::shared_ptr<RecvState> state_ = std::make_shared<RecvState>();
  rt::JoinHandle<void> task_;
};

// __next__: an item already there is taken without the runtime; otherwise the wait runs there
// with the interpreter lock released.
std::optional<Ref> next_item(const ExecStream& self) {
  const auto& r = self.receiver;
  if (auto guard = r->mutex.try_lock()) {
    if (auto ready = r->take_ready()) return stream_item_to_python(std::move(ready));
    if (r->receiver.finished()) return std::nullopt;
  }
  return stream_item_to_python(py::block_on(next_stream_item(r)));
}

Ref anext_item(Borrow<ExecStream> self) {
  std::vector<Ref> keep{Ref::borrow(self.object)};
  return Ref::steal(make_coroutine("recv", "ExecStreamNext.recv", std::make_unique<StreamRecv>(self->receiver),
                                   std::move(keep)));
}

void define(ClassDef<ExecStream>& c) {
  c.doc("A Python iterator, and async iterator, over an exec's output.\n"
        "\n"
        "The output comes from a task reading the daemon's event stream into a channel of one\n"
        "item, not from a stored future. `receiver` sits behind the runtime's asynchronous mutex\n"
        "because the stream is shared between threads and a receive needs exclusive access; the\n"
        "lock is held across one receive only, never across a Python call, so it cannot deadlock\n"
        "against the interpreter lock, and being the runtime's own it can be held across the\n"
        "receive an awaiting coroutine waits for.");
  c.iterator<&next_item>();
  c.async_iterator<&anext_item>();
}

}  // namespace

std::optional<StreamItem> StreamReceiver::take_ready() {
  {
    std::lock_guard lock(stash_mutex);
    if (stash) {
      std::optional<StreamItem> out;
      out.swap(stash);
      return out;
    }
  }
  return receiver.try_receive();
}

ExecStream start_exec_stream(session::ExecRef ref, session::ExecStreamSettings settings) {
  auto [tx, rx] = StreamChannel::make(1);
  StreamChannel::Sender listener = tx;
  auto pump = std::make_shared<rt::JoinHandle<void>>(rt::spawn(pump_exec_stream(std::move(ref), settings, std::move(tx))));
  // A quiet exec would otherwise keep its connection open until its next event.
  listener.on_receiver_gone([pump] { pump->abort(); });
  return ExecStream{std::make_shared<StreamReceiver>(std::move(rx))};
}

std::optional<Ref> stream_item_to_python(std::optional<StreamItem> item) {
  if (!item) return std::nullopt;
  if (!*item) raise_error(std::move(*item).error());
  return std::visit([](auto& event) { return Ref::steal(to_py(std::move(event))); }, **item);
}

PyTypeObject* PyClass<ExecStream>::type() { return class_type<ExecStream>(define); }

}  // namespace zz::py
