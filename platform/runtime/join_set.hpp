// A group of tasks of one type, joined in the order they finish. Destroying the set aborts every
// task still in it. A JoinSet belongs to one owner: its members are not called concurrently.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/task.hpp"
#include "platform/runtime/waiter.hpp"

namespace zz::rt {

template <class T>
class JoinSet {
 public:
  JoinSet() = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  // Spawns `body` into the set and returns its task id.
  std::uint64_t spawn(boost::asio::awaitable<T> body) {
    auto handle = rt::spawn(std::move(body));
    const auto id = handle.id();
    // In the set before the callback can report it (it runs at once if the task already ended).
    auto& entry = tasks_.emplace(id, std::move(handle)).first->second;
    entry.on_complete([finished = finished_, id] {
      std::lock_guard lock(finished->mutex);
      finished->ids.push_back(id);
      finished->waiters.wake_all();
    });
    return id;
  }

  std::size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }

  // Aborts every task in the set; each still comes out of join_next (as Cancelled, or with its
  // outcome if it finished first).
  void abort_all() {
    for (auto& [id, handle] : tasks_) handle.abort();
  }

  // The outcome of the next task to finish, removed from the set; nothing when the set is empty.
  // Cancelling the waiting task ends the wait and loses no outcome.
  boost::asio::awaitable<std::optional<Outcome<T>>> join_next() {
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(finished_->mutex);
        if (auto out = take_finished_locked()) co_return out;
        if (tasks_.empty()) co_return std::nullopt;
        waiter = finished_->waiters.add();
      }
      auto parked = detail::Waiter::wait(std::move(waiter));
      co_await std::move(parked);
    }
  }

  // The outcome of a task that has already finished, if any.
  std::optional<Outcome<T>> try_join_next() {
    std::lock_guard lock(finished_->mutex);
    return take_finished_locked();
  }

  // The same with the task's id, for an owner that keeps something per task.
  std::optional<std::pair<std::uint64_t, Outcome<T>>> try_join_next_with_id() {
    std::lock_guard lock(finished_->mutex);
    if (finished_->ids.empty()) return std::nullopt;
    const auto id = finished_->ids.front();
    auto out = take_finished_locked();
    if (!out) return std::nullopt;
    return std::pair<std::uint64_t, Outcome<T>>(id, std::move(*out));
  }

  // Waits until a task has finished (or the set is empty) without taking its outcome, so that it
  // can race other waits and lose nothing. Cancelling the waiting task ends the wait.
  boost::asio::awaitable<void> finished() {
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(finished_->mutex);
        if (!finished_->ids.empty() || tasks_.empty()) co_return;
        waiter = finished_->waiters.add();
      }
      auto parked = detail::Waiter::wait(std::move(waiter));
      co_await std::move(parked);
    }
  }

 private:
  struct Finished {
    std::mutex mutex;
    std::deque<std::uint64_t> ids;
    detail::WaitList waiters;
  };

  std::optional<Outcome<T>> take_finished_locked() {
    if (finished_->ids.empty()) return std::nullopt;
    const auto id = finished_->ids.front();
    finished_->ids.pop_front();
    auto node = tasks_.extract(id);
    return node.mapped().try_take();
  }

  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
  std::map<std::uint64_t, JoinHandle<T>> tasks_;
};

}  // namespace zz::rt
