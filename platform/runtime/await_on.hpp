// Awaiting a child coroutine that runs on an executor of its own (a connection's strand, say).
//
// asio's `co_spawn(ex, child, use_awaitable)` forwards the parent's cancellation through a raw
// pointer to a signal that lives inside the parent's cancellation slot, and posts the emission.
// When the child finishes first, the parent's next operation clears that slot and frees the
// signal while the emission may still be queued: a use-after-free whenever a task is aborted just
// as a child completes. Here the child's signal is owned jointly by everything that may emit it,
// and an emission that arrives after the child ended is dropped on the child's strand.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::rt {

namespace detail {

// The child's cancellation, shared by the parent's slot handler, the child and its completion.
// Touched only on the child's strand.
struct ChildCancellation {
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

template <class T>
boost::asio::awaitable<T> run_child(boost::asio::awaitable<T> child, std::shared_ptr<ChildCancellation> cancel) {
  struct MarkEnded {
    std::shared_ptr<ChildCancellation> cancel;
    ~MarkEnded() { cancel->ended = true; }
  } mark{std::move(cancel)};
  co_return co_await std::move(child);
}

}  // namespace detail

// Runs `child` on `strand` and waits for its value (or rethrows what it threw). Cancelling the
// awaiting coroutine cancels the child at its next suspension point. `strand` must serialise its
// handlers (a strand, or an io_context run by one thread); T must be default-constructible.
template <class T, class Strand>
boost::asio::awaitable<T> await_on(Strand strand, boost::asio::awaitable<T> child) {
  namespace asio = boost::asio;
  auto cancel = std::make_shared<detail::ChildCancellation>();
  auto body = detail::run_child(std::move(child), cancel);
  // Built outside the co_await expression: g++ 12 destroys a capturing lambda temporary inside
  // one twice.
  auto initiate = [strand, cancel, body = std::move(body)](auto handler) mutable {
    auto parent_slot = asio::get_associated_cancellation_slot(handler);
    if (parent_slot.is_connected()) {
      parent_slot.assign([strand, cancel](asio::cancellation_type type) {
        asio::post(strand, [cancel, type] {
          if (!cancel->ended) cancel->signal.emit(type);
        });
      });
    }
    auto parent_executor = asio::get_associated_executor(handler);
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(
                       cancel->signal.slot(),
                       asio::bind_executor(parent_executor, [handler = std::move(handler), cancel](
                                                                std::exception_ptr e, T value) mutable {
                         std::move(handler)(std::move(e), std::move(value));
                       })));
  };
  auto joined = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(joined);
}

}  // namespace zz::rt
