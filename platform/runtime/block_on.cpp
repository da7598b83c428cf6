#include "platform/runtime/block_on.hpp"

namespace zz::rt::detail {

void refuse_blocking_in_current_thread_executor() {
  if (CurrentThreadScope::active()) panic("can call blocking only when running on the multi-threaded runtime");
}

}  // namespace zz::rt::detail
