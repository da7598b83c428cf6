// The reading end of a runtime batch channel as Python iterates it: shared between threads and
// event loops, one receive at a time behind the runtime's asynchronous mutex, which is held across
// one receive only and never while Python code runs. A receive takes everything the channel holds
// in one hand-over and keeps it here; each read hands out one item of it. A blocking read takes
// what is already there without the runtime; an awaited read spawns no task, polling the mutex and
// the receive on the loop's thread at each step of its coroutine.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/coroutine.hpp"
#include "bindings/py/runtime.hpp"
#include "platform/runtime/batch_channel.hpp"
#include "platform/runtime/mutex.hpp"

namespace zz::py {

template <class Item>
struct ChannelReader {
  using Channel = rt::BatchChannel<Item>;
  using Receiver = typename Channel::Receiver;
  explicit ChannelReader(Receiver r) : receiver(std::move(r)) {}
  rt::AsyncMutex mutex;
  Receiver receiver;
  // What receives took from the channel and no read has handed out yet, oldest first, and whether
  // the channel's end came after it: a read interrupted by a signal after its receive completed
  // loses nothing, the next read starts here. Read and written under the mutex.
  typename Channel::Batch taken;
  bool ended = false;
  // An item failed to become a Python value (a failure item raised, or output that would not
  // decode): the channel ends there for every reader, whoever holds the mutex.
  std::atomic<bool> failed{false};
};

// The item as Python sees it (raised for a failure); nothing at the end of the channel.
template <class Item>
using ItemToPython = std::optional<Ref> (*)(std::optional<Item>);

// Keeps what a receive took: a batch, or the end (an empty one). The mutex is held.
template <class Item>
void keep_taken(ChannelReader<Item>& r, typename ChannelReader<Item>::Channel::Batch batch) {
  if (batch.empty()) {
    r.ended = true;
  } else {
    r.taken = std::move(batch);
  }
}

// Waits until an item, or the end, is kept in the reader.
template <class Item>
boost::asio::awaitable<void> receive_held(std::shared_ptr<ChannelReader<Item>> r) {
  auto locking = r->mutex.lock();
  rt::AsyncMutex::Guard guard = co_await std::move(locking);
  if (!r->taken.empty() || r->ended || r->failed.load(std::memory_order_acquire)) co_return;
  auto receiving = r->receiver.receive_all();
  keep_taken(*r, co_await std::move(receiving));
}

// The oldest kept item, or the end (an empty inner optional), or nothing when the reader keeps
// neither; the mutex is held.
template <class Item>
std::optional<std::optional<Item>> take_held(ChannelReader<Item>& r) {
  if (r.failed.load(std::memory_order_acquire)) return std::optional<std::optional<Item>>(std::optional<Item>());
  if (!r.taken.empty()) {
    std::optional<std::optional<Item>> out(std::in_place, std::move(r.taken.front()));
    r.taken.pop_front();
    return out;
  }
  if (r.ended) return std::optional<std::optional<Item>>(std::optional<Item>());
  return std::nullopt;
}

// What a blocking read finds without waiting: an item, the end (an empty inner optional), or
// nothing yet.
template <class Item>
std::optional<std::optional<Item>> take_ready(ChannelReader<Item>& r) {
  if (auto guard = r.mutex.try_lock()) {
    if (auto held = take_held(r)) return held;
    if (auto batch = r.receiver.try_receive_all(); !batch.empty()) {
      keep_taken(r, std::move(batch));
      return take_held(r);
    }
    if (r.receiver.finished()) {
      r.ended = true;
      return std::optional<std::optional<Item>>(std::optional<Item>());
    }
  }
  return std::nullopt;
}

// The item as Python sees it; once one raises, the reader ends there and the channel is let go,
// so that its sender stops, just as when the failure was the channel's last item.
template <class Item, ItemToPython<Item> Convert>
std::optional<Ref> convert_or_end(ChannelReader<Item>& r, std::optional<Item> item) {
  try {
    return Convert(std::move(item));
  } catch (const PythonError&) {
    r.failed.store(true, std::memory_order_release);
    if (auto guard = r.mutex.try_lock()) {
      r.taken.clear();
      r.ended = true;
      r.receiver.abandon();
    }
    throw;
  }
}

// A fast stream's next batch is usually a few microseconds away. Polled for here, with the
// interpreter lock released and under the runtime's leave to poll, it is taken without a wait the
// sender would have to wake. The poll reads the channel's hint and takes its locks only once
// something is there.
template <class Item>
std::optional<std::optional<Item>> poll_ready(ChannelReader<Item>& r) {
  rt::SpinPermit permit;
  if (!permit) return std::nullopt;
  rt::SpinBudget& spin = rt::this_thread_spin_budget();
  GilReleased released;
  const auto until = std::chrono::steady_clock::now() + spin.next();
  do {
    rt::cpu_relax();
    if (!r.receiver.may_receive()) continue;
    if (auto ready = take_ready(r)) {
      spin.found();
      return ready;
    }
  } while (std::chrono::steady_clock::now() < until);
  spin.missed();
  return std::nullopt;
}

// __next__: an item already there, or one that comes while it polls briefly, is taken without the
// runtime; otherwise the wait runs on the runtime with the interpreter lock released. (Another
// reader may take what that wait received before this one does: it then waits again.)
template <class Item, ItemToPython<Item> Convert>
std::optional<Ref> next_blocking(const std::shared_ptr<ChannelReader<Item>>& r) {
  for (;;) {
    if (auto ready = take_ready(*r)) return convert_or_end<Item, Convert>(*r, std::move(*ready));
    if (auto ready = poll_ready(*r)) return convert_or_end<Item, Convert>(*r, std::move(*ready));
    py::block_on(receive_held(r));
  }
}

// The coroutine of one __anext__. It holds the mutex across its waits; dropped, it gives up its
// registrations and the mutex, and has taken nothing from the channel it did not answer.
template <class Item, ItemToPython<Item> Convert>
class PolledReceive final : public PendingOperation {
 public:
  explicit PolledReceive(std::shared_ptr<ChannelReader<Item>> reader) : reader_(std::move(reader)) {}

  ~PolledReceive() override {
    reader_->mutex.forget(lock_ticket_);
    reader_->receiver.forget(receive_ticket_);
  }

  void start(std::function<void()> wake) override { wake_ = std::move(wake); }

  std::optional<Ref> poll() override {
    if (!guard_) {
      guard_ = reader_->mutex.poll_lock(wake_, lock_ticket_);
      if (!guard_) return std::nullopt;
    }
    std::optional<std::optional<Item>> polled = take_held(*reader_);
    if (!polled) {
      auto batch = reader_->receiver.poll_receive_all(wake_, receive_ticket_);
      if (!batch) return std::nullopt;
      keep_taken(*reader_, std::move(*batch));
      polled = take_held(*reader_);
    }
    guard_.reset();
    std::optional<Ref> converted = convert_or_end<Item, Convert>(*reader_, std::move(*polled));
    if (!converted) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw PythonError{};
    }
    return converted;
  }

 private:
  std::shared_ptr<ChannelReader<Item>> reader_;
  std::function<void()> wake_;
  std::optional<rt::AsyncMutex::Guard> guard_;
  rt::PollTicket lock_ticket_;
  rt::PollTicket receive_ticket_;
};

// What __anext__ answers the coroutine of: one receive from `reader`, as an object of a class of its
// own, made on first use and never added to the module.
template <class Item>
struct NextItem {
  std::shared_ptr<ChannelReader<Item>> reader;
};

// `recv` of a next-item class: the coroutine that polls one receive on the loop's thread, holding
// the next-item object (and with it the reader) until it ends.
template <class Item, ItemToPython<Item> Convert>
Ref receive_next(Borrow<NextItem<Item>> self) {
  static const std::string qualname = std::string(PyClass<NextItem<Item>>::name) + ".recv";
  std::vector<Ref> keep{Ref::borrow(self.object)};
  return Ref::steal(
      make_coroutine("recv", qualname, std::make_unique<PolledReceive<Item, Convert>>(self->reader), std::move(keep)));
}

// __anext__: a fresh next-item object over the reader, its `recv` coroutine, the object let go.
template <class Item, ItemToPython<Item> Convert>
Ref next_awaitable(std::shared_ptr<ChannelReader<Item>> reader) {
  Ref next = Ref::steal(wrap(NextItem<Item>{std::move(reader)}));
  return receive_next<Item, Convert>(Borrow<NextItem<Item>>{next.get(), value_of<NextItem<Item>>(next.get())});
}

// The class of the next-item objects: `doc`, and `recv` alone, whose docstring is its signature.
template <class Item, ItemToPython<Item> Convert>
void define_next_item(ClassDef<NextItem<Item>>& c, const char* doc) {
  c.doc(doc);
  c.template method<&receive_next<Item, Convert>>("recv($self)\n--\n\n");
}

// Calls `on_gone` once every reader of the channels `senders` feed has left, so that the task
// sending to them can be stopped while it waits for something else to send.
template <class Item>
void when_readers_gone(std::initializer_list<typename rt::BatchChannel<Item>::Sender*> senders, std::function<void()> on_gone) {
  auto left = std::make_shared<std::atomic<int>>(static_cast<int>(senders.size()));
  for (auto* sender : senders) {
    sender->on_receiver_gone([left, on_gone] {
      if (left->fetch_sub(1) == 1) on_gone();
    });
  }
}

}  // namespace zz::py
