// The build wait: GetZizorirImage on the client's clock until the image is usable, its build has
// failed (explained from the failed version's and builds' stated reasons), its build was never
// scheduled (the replayed-token signature, checked once past the pending threshold), it is being
// deleted under the wait, or the deadline passes.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/app/images/image_record.hpp"
#include "platform/base/time_span.hpp"

namespace zz::images {

inline constexpr TimeSpan kBuildWaitTimeout = TimeSpan::from_secs(2700);
inline constexpr TimeSpan kImagePollInterval = TimeSpan::from_secs(15);
inline constexpr TimeSpan kPendingThreshold = TimeSpan::from_secs(240);

struct BuildWait {
  TimeSpan timeout = kBuildWaitTimeout;
  TimeSpan poll_interval = kImagePollInterval;
  TimeSpan pending_threshold = kPendingThreshold;
  cost::SizeClass size = cost::SizeClass::default_class();
};

// The usable image, without log group or stream (the callers know those). Nothing is cancelled
// or deleted at any end.
boost::asio::awaitable<Result<ImageRecord>> wait_for_image(control::SharedClient client, std::string identifier,
                                                           BuildWait settings);

}  // namespace zz::images
