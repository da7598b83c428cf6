#include "platform/runtime/block_on.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace zz::rt {

boost::asio::awaitable<void> note_if_interrupted(std::string note) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (auto* caller = executor.target<detail::CallerExecutor>()) caller->queue().set_note(std::move(note));
}

namespace detail {
void refuse_blocking_in_current_thread_executor() {
  if (CurrentThreadScope::active()) panic("can call blocking only when running on the multi-threaded runtime");
}

void block_on_body(boost::asio::awaitable<void> body, std::shared_ptr<boost::asio::cancellation_signal> signal,
                   const Interruption* interruption) {
  refuse_blocking_in_current_thread_executor();
  Runtime& runtime = shared_runtime();
  auto lent = runtime.lend_thread();
  auto queue = std::make_shared<CallerQueue>(runtime.executor().context());
  // The completion handler holds the call too: its cancellation slot, in the call's signal, is let
  // go only after the body's frames.
  auto finished = [queue, signal](std::exception_ptr) { queue->finish(); };
  if (!interruption) {
    boost::asio::co_spawn(CallerExecutor(queue), std::move(body), std::move(finished));
    queue->run_until_finished();
    return;
  }
  boost::asio::co_spawn(CallerExecutor(queue), std::move(body),
                        boost::asio::bind_cancellation_slot(signal->slot(), std::move(finished)));
  bool interrupted = false;
  // Runs on this thread between the body's steps, which is where the body's signal may be emitted.
  auto leave = [&] {
    if (interrupted || !interruption->requested()) return false;
    interrupted = true;
    if (interruption->detach) return true;
    signal->emit(boost::asio::cancellation_type::terminal);
    return false;
  };
  const IdleCheck check{interruption->every, leave, interruption->detach, &interrupted};
  queue->run_until_finished(&check);
  if (interrupted) throw Interrupted{queue->take_note()};
}

}  // namespace detail
}  // namespace zz::rt
