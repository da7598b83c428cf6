#include "platform/runtime/waiter.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::rt::detail {
namespace {

using Handler = Waiter::Pending;

// Completes through the awaiting task's executor (its strand), never inline: the caller may hold
// a primitive's lock, and the awaiting task must not resume on a foreign thread.
void complete(Handler pending, boost::system::error_code ec) {
  auto executor = std::move(pending.executor);
  boost::asio::post(executor, [handler = std::move(pending.handler), ec]() mutable { std::move(handler)(ec); });
}

template <class H>
Handler erase(H handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  return Handler{boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)),
                 std::move(executor)};
}

}  // namespace

bool Waiter::wake() {
  std::optional<Handler> handler;
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    state_ = State::woken;
    handler.swap(handler_);
    callback.swap(callback_);
  }
  if (handler) complete(std::move(*handler), {});
  if (callback) callback();
  return true;
}

bool Waiter::abandon() {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (state_ == State::woken) return false;
  state_ = State::cancelled;
  dropped.swap(callback_);
  return true;
}

std::shared_ptr<Waiter> Waiter::calling(std::function<void()> callback) {
  auto waiter = std::make_shared<Waiter>();
  waiter->callback_ = std::move(callback);
  return waiter;
}

void Waiter::cancel() {
  std::optional<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return;
    state_ = State::cancelled;
    handler.swap(handler_);
  }
  if (handler) complete(std::move(*handler), boost::asio::error::operation_aborted);
}

bool Waiter::finished() {
  std::lock_guard lock(mutex_);
  return state_ != State::waiting;
}

boost::asio::awaitable<void> Waiter::wait(std::shared_ptr<Waiter> waiter) {
  // Built outside the co_await expression: g++ 12 mishandles the lifetime of temporaries with
  // destructors inside one (the captured waiter was released twice).
  auto parked = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [waiter](auto handler) {
        auto pending = erase(std::move(handler));
        std::unique_lock lock(waiter->mutex_);
        if (waiter->state_ == State::woken) {
          lock.unlock();
          complete(std::move(pending), {});
          return;
        }
        // The type-erased handler brings a cancellation slot of its own, chained to the awaiting
        // task's; it is only ever touched on the task's strand: here, and when the task is
        // aborted. The slot handler holds the waiter weakly:
        // the waiter holds the handler, and a cycle would keep both alive.
        auto slot = boost::asio::get_associated_cancellation_slot(pending.handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
            if (auto w = weak.lock()) w->cancel();
          });
        }
        waiter->handler_.emplace(std::move(pending));
      },
      boost::asio::use_awaitable);
  co_await std::move(parked);
}

std::shared_ptr<Waiter> WaitList::add() {
  if (waiters_.size() >= prune_at_) {
    std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& w) { return w->finished(); });
    prune_at_ = std::max<std::size_t>(16, waiters_.size() * 2);
  }
  return waiters_.emplace_back(std::make_shared<Waiter>());
}

std::shared_ptr<Waiter> WaitList::add_calling(std::function<void()> callback) {
  auto waiter = add();
  waiter = Waiter::calling(std::move(callback));
  waiters_.back() = waiter;
  return waiter;
}

bool WaitList::wake_one() {
  auto it = waiters_.begin();
  bool woke = false;
  while (it != waiters_.end() && !woke) {
    woke = (*it)->wake();
    ++it;
  }
  waiters_.erase(waiters_.begin(), it);
  return woke;
}

std::shared_ptr<Waiter> WaitList::take_oldest() {
  if (waiters_.empty()) return nullptr;
  std::shared_ptr<Waiter> oldest = std::move(waiters_.front());
  waiters_.erase(waiters_.begin());
  return oldest;
}

void WaitList::wake_all() {
  for (auto& w : waiters_) w->wake();
  waiters_.clear();
}

}  // namespace zz::rt::detail
