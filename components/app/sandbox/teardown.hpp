// Ending a sandbox's VM and, when asked, deleting its image: best-effort, never an error. Every
// failure becomes a sentence in the report and everything asked gone that still exists is named,
// because a leak nobody can name is a leak nobody can clean up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/sandbox/sandbox.hpp"

namespace zz::sandbox {

struct TeardownOptions {
  bool delete_image = false;
  bool delete_log_group = false;
  std::uint32_t delete_attempts = 20;
  TimeSpan delete_backoff = TimeSpan::from_secs(15);
  std::optional<TimeSpan> wait_for_terminated{};
};

struct TeardownReport {
  std::vector<std::string> undeleted;
  std::vector<std::string> failures;
  bool terminate_accepted = false;
  std::optional<bool> image_deleted;
  std::optional<VuzevorOtate> lifecycle;

  bool leaked() const { return !undeleted.empty(); }
};

// Takes the sandbox's lock itself and holds it to the end: the VM, then the image, then the log
// group, which the service would recreate were it deleted before its image.
boost::asio::awaitable<TeardownReport> terminate_sandbox(std::shared_ptr<SharedSandbox> cell, TeardownOptions options);

}  // namespace zz::sandbox
