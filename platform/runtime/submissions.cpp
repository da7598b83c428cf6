#include "platform/runtime/submissions.hpp"

#include <boost/asio/post.hpp>

namespace zz::rt {

bool SubmissionQueue::open_batch() {
  if (place_) return false;
  place_ = shared_runtime().place_batch();
  return true;
}

void SubmissionQueue::flush() {
  std::optional<Runtime::Executor> executor;
  {
    std::lock_guard lock(mutex_);
    if (!place_ || posted_) return;
    posted_ = true;
    executor = place_->executor;
  }
  boost::asio::post(*executor, [self = shared_from_this()] { self->launch_batch(); });
}

void SubmissionQueue::launch_batch() {
  std::vector<std::shared_ptr<detail::TaskCore>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    place_.reset();
    posted_ = false;
  }
  for (auto& task : batch) task->launch();
}

}  // namespace zz::rt
