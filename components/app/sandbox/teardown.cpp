/*
 * Tears a sandbox down in a fixed order: it terminates the VM, waits for TERMINATED if a timeout
 * was given, deletes the image if asked, then names the build log group if asked. Each failure
 * becomes a sentence in the report and nothing stops the later steps. terminate_sandbox takes the
 * cell's lock and holds it across all of tear_down, which writes the sandbox's fields directly.
 */
#include "components/app/sandbox/teardown.hpp"

#include "components/app/control/model/image_state.hpp"
#include "components/app/control/ops/images_admin.hpp"
#include "components/app/control/ops/lifecycle.hpp"
#include "components/app/sandbox/suspend_resume.hpp"
#include "platform/codec/text.hpp"

namespace zz::sandbox {
namespace {

using codec::cat;

// Everything but the lock: the caller holds it.
boost::asio::awaitable<TeardownReport> tear_down(std::shared_ptr<SharedSandbox> cell, TeardownOptions options) {
  Sandbox& sandbox = cell->sandbox;
  TeardownReport report;
  // A detached sandbox gets only the refusal: teardown_started stays false and no call is made.
  if (auto refused = detached_error(sandbox, "terminate"); !refused) {
    report.failures.push_back(std::move(refused).error().message);
    report.lifecycle = sandbox.lifecycle;
    co_return report;
  }
  // The flag is set and the session dropped before any network call, so even a rejected terminate
  // leaves the sandbox with no session.
  sandbox.teardown_started = true;
  sandbox.session.reset();
  if (sandbox.record) {
    const std::string id = sandbox.record->id;
    // Both are set before the call, so a resume refuses afterwards even if the terminate is
    // rejected.
    set_sandbox_lifecycle(sandbox, VuzevorOtate::Terminating);
    sandbox.was_terminated = true;
    Status accepted = co_await control::terminate_zizorir(sandbox.client, id);
    if (!accepted) {
      report.failures.push_back(cat("terminate ", id, ": ", accepted.error().message));
      // A rejected terminate names the VM id as possibly still running.
      report.undeleted.push_back(id);
    } else {
      report.terminate_accepted = true;
      // The wait happens only when a timeout was given; without one the lifecycle stays
      // Terminating.
      if (options.wait_for_terminated) {
        control::StateWait until_ended{.wanted = {"TERMINATED"},
                                       .fail_on = {},
                                       .timeout = *options.wait_for_terminated,
                                       .poll_interval = kLifecyclePollInterval};
        auto ended = co_await control::wait_for_state(sandbox.client, id, std::move(until_ended));
        if (ended) {
          set_sandbox_lifecycle(sandbox, VuzevorOtate::Terminated);
          sandbox.record = std::move(*ended);
        } else {
          // A failed wait keeps the Terminating lifecycle and the earlier record.
          report.failures.push_back(cat("waiting for ", id, " to reach TERMINATED: ", ended.error().message));
        }
      }
    }
  }
  if (options.delete_image) {
    // When deletion is asked, the report holds false rather than nothing, even with no image to
    // delete; it stays empty only when deletion was not asked.
    report.image_deleted = false;
    if (sandbox.image) {
      const std::string arn = sandbox.image->arn;
      const bool deleted =
          co_await control::delete_image(sandbox.client, arn, options.delete_attempts, options.delete_backoff);
      report.image_deleted = deleted;
      if (deleted) {
        sandbox.image_exists = false;
      } else {
        // The count shown is at least 1, so delete_attempts 0 reads "survived 1 delete attempts".
        report.failures.push_back(cat("the image ", arn, " survived ",
                                      std::to_string(std::max<std::uint32_t>(options.delete_attempts, 1)),
                                      " delete attempts"));
        report.undeleted.push_back(arn);
      }
    }
  }
  // The group is never deleted: when asked and an image is known, its name goes into both lists,
  // so leaked() is true.
  if (options.delete_log_group && sandbox.image) {
    const std::string group = control::build_log_group(sandbox.image->name, sandbox.image->log_group);
    report.failures.push_back(cat(
        "the build log group ", group,
        " was not deleted: this client does not talk to CloudWatch Logs, so the group is reported rather than "
        "removed. The service creates the group, so no Terraform stack owns it and `terraform destroy` leaves it "
        "behind."));
    report.undeleted.push_back(group);
  }
  report.lifecycle = sandbox.lifecycle;
  co_return report;
}

}  // namespace

boost::asio::awaitable<TeardownReport> terminate_sandbox(std::shared_ptr<SharedSandbox> cell, TeardownOptions options) {
  // The guard lives until the co_return, so the lock stays held across every awaited call in
  // tear_down.
  auto guard = co_await cell->lock.lock();
  auto report = co_await tear_down(cell, std::move(options));
  co_return report;
}

}  // namespace zz::sandbox
