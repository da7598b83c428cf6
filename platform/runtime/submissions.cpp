/*
 * Gathers tasks into batches under the queue's mutex and posts each batch to its worker as one
 * handler that launches its tasks in the order they were spawned.
 */
#include "platform/runtime/submissions.hpp"

#include <boost/asio/post.hpp>

namespace zz::rt {

bool SubmissionQueue::open_batch() {
  // A batch being gathered keeps the worker its first task chose.
  if (place_) return false;
  place_ = shared_runtime().place_batch();
  return true;
}

SubmissionQueue::Batch SubmissionQueue::take_batch() {
  Batch batch;
  if (!place_) return batch;
  batch.tasks.swap(pending_);
  batch.executor = place_->executor;
  // With the place cleared, the next spawn opens a new batch and chooses a worker afresh.
  place_.reset();
  return batch;
}

void SubmissionQueue::flush() {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    batch = take_batch();
  }
  // The post happens outside the lock, so spawns from other threads do not wait on it.
  if (!batch.tasks.empty()) post(std::move(batch));
}

void SubmissionQueue::post(Batch batch) {
  boost::asio::post(*batch.executor, [tasks = std::move(batch.tasks)] {
    for (const auto& task : tasks) task->launch();
  });
}

}  // namespace zz::rt
