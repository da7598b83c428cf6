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

// One receive with the mutex held: the next item, or nothing at the end.
asio::awaitable<std::optional<StreamItem>> next_stream_item(std::shared_ptr<StreamReceiver> r) {
  auto locking = r->mutex.lock();
  rt::AsyncMutex::Guard guard = co_await std::move(locking);
  auto receiving = r->receiver.receive();
  co_return co_await std::move(receiving);
}

// The coroutine of one `__anext__`, which spawns no task: each step, on the loop's thread, polls
// the receiver's mutex and then the receive, and leaves a wake-up registered for the next step
// when it has to wait. It holds the mutex across its waits; dropped, it gives up its registrations
// and the mutex, and takes nothing from the channel it did not answer.
class StreamRecv final : public PendingOperation {
 public:
  explicit StreamRecv(std::shared_ptr<StreamReceiver> receiver) : receiver_(std::move(receiver)) {}

  ~StreamRecv() override {
    receiver_->mutex.forget(lock_ticket_);
    receiver_->receiver.forget(receive_ticket_);
  }

  void start(std::function<void()> wake) override { wake_ = std::move(wake); }

  std::optional<Ref> poll() override {
    if (!guard_) {
      guard_ = receiver_->mutex.poll_lock(wake_, lock_ticket_);
      if (!guard_) return std::nullopt;
    }
    std::optional<std::optional<StreamItem>> polled = receiver_->receiver.poll_receive(wake_, receive_ticket_);
    if (!polled) return std::nullopt;
    guard_.reset();
    std::optional<Ref> converted = stream_item_to_python(std::move(*polled));
    if (!converted) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw PythonError{};
    }
    return converted;
  }

 private:
  std::shared_ptr<StreamReceiver> receiver_;
  std::function<void()> wake_;
  std::optional<rt::AsyncMutex::Guard> guard_;
  rt::PollTicket lock_ticket_;
  rt::PollTicket receive_ticket_;
};

// __next__: an item already there is taken without the runtime; otherwise the wait runs there
// with the interpreter lock released.
std::optional<Ref> next_item(const ExecStream& self) {
  const auto& r = self.receiver;
  if (auto guard = r->mutex.try_lock()) {
    if (auto ready = r->receiver.try_receive()) return stream_item_to_python(std::move(ready));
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
