// Where a body run on the runtime leaves what it ended with. One small coroutine per result type
// fills the slot; everything around it (the spawn, the cancellation, the wait) works on the
// untyped part, so it is compiled once rather than once per result type.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/base/forced_unwind.hpp"
#include "platform/runtime/outcome.hpp"

namespace zz::rt::detail {

class ResultSlotCore {
 public:
  ResultSlotCore() = default;
  ResultSlotCore(const ResultSlotCore&) = delete;
  ResultSlotCore& operator=(const ResultSlotCore&) = delete;

  // What the body threw, if it did not end with its value.
  std::exception_ptr error;

  // Asked as the body is about to begin: false when it must not run, and the slot is then filled
  // with the cancellation a suspension point would have thrown.
  virtual bool may_begin() { return true; }
  // Runs once the slot is filled, on the thread that ran the body's last step.
  virtual void ended() = 0;

 protected:
  ~ResultSlotCore() = default;
};

template <class T>
class ResultSlot : public ResultSlotCore {
 public:
  std::optional<TaskValue<T>> value;

  // Runs `op` and keeps its value or what it threw in `slot`; never throws itself (but for the
  // forced unwind that ends a thread), so whoever spawns it needs nothing of T.
  static boost::asio::awaitable<void> fill(boost::asio::awaitable<T> op, std::shared_ptr<ResultSlot> slot) {
    try {
      if (!slot->may_begin()) throw boost::system::system_error(boost::asio::error::operation_aborted);
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        slot->value.emplace();
      } else {
        slot->value.emplace(co_await std::move(op));
      }
    } catch (...) {
      if (is_forced_unwind()) throw;  // the thread is being ended: let it go
      slot->error = std::current_exception();
    }
    slot->ended();
  }

 protected:
  ~ResultSlot() = default;
};

}  // namespace zz::rt::detail
