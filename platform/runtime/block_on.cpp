#include "platform/runtime/block_on.hpp"

#include <boost/asio/any_io_executor.hpp>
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

}  // namespace detail
}  // namespace zz::rt
