// Freeing an image name before a rebuild: the wait until the image is gone (refusing DELETE_FAILED
// at once, giving up after 300 s), and the ensure flow's short delete followed by that wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "platform/base/time_span.hpp"

namespace zz::images {

inline constexpr TimeSpan kDeletionLimit = TimeSpan::from_secs(300);
inline constexpr std::uint32_t kEnsureDeleteAttempts = 3;

// Polls until the image is absent or in a state other than DELETING and `still_present_state`
// (the state it had before its delete, which a describe may still report for a while).
boost::asio::awaitable<Status> wait_for_image_deletion(TimeSpan poll_interval, control::SharedClient client,
                                                       std::string identifier,
                                                       std::optional<std::string> still_present_state);

// How a deletion that started from `still_present_state` ended.
enum class DeletionEnd : std::uint8_t {
  Gone,      // the image is absent, or replaced by one in another state during the wait
  Replaced,  // before a delete pass, the image was found in another state: someone else's image now
};

// Up to three delete passes `poll_interval` apart, each after a describe: an image absent or
// DELETING goes straight to the wait, one still in `still_present_state` is deleted, and one in any
// other state is left alone (Replaced): it may be a concurrent caller's fresh build. Then the wait;
// a delete that did not take shows up as the wait's failure.
boost::asio::awaitable<Result<DeletionEnd>> delete_image_and_wait(TimeSpan poll_interval, control::SharedClient client,
                                                                  std::string identifier,
                                                                  std::string still_present_state);

}  // namespace zz::images
