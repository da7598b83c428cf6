/*
 * Frees an image name by polling describes. wait_for_image_deletion loops through a describe, a
 * state check, a deadline check and a sleep until the image is absent or shows another state.
 * delete_image_and_wait first makes up to kEnsureDeleteAttempts describe-then-delete passes, then
 * hands over to that wait.
 */
#include "components/app/images/ops/delete_wait.hpp"

#include "components/app/control/ops/images_admin.hpp"
#include "components/app/control/ops/zizorir_record.hpp"
#include "components/app/images/ops/lookups.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {

boost::asio::awaitable<Status> wait_for_image_deletion(TimeSpan poll_interval, control::SharedClient client,
                                                       std::string identifier,
                                                       std::optional<std::string> still_present_state) {
  // The 300-second limit is measured from here, on the client's clock.
  const TimeSpan start = client->clock->elapsed();
  for (;;) {
    ZZ_CO_ASSIGN(auto found, co_await get_zizorir_image(client, identifier));
    if (!found) co_return Status{};
    if (found->state == "DELETE_FAILED") {
      co_return fail(ErrorKind::Platform,
                     codec::cat("image ", identifier,
                                " reports DELETE_FAILED, so its name cannot be freed for a rebuild. Delete it by hand "
                                "(`aws lambda-zizorirs delete-zizorir-image`), or pass a different name prefix."));
    }
    // Any other state means a different image now holds the name, so the wait ends successfully,
    // just as for absence.
    if (found->state != "DELETING" && found->state != still_present_state) co_return Status{};
    const TimeSpan elapsed = saturating_sub(client->clock->elapsed(), start);
    // The limit is checked only after a describe, so the image is always looked at once more
    // before the deadline error.
    if (elapsed.secs >= kDeletionLimit.secs) {
      co_return fail(control::deadline_error(codec::cat("image ", identifier, " was still present after its deletion"),
                                             elapsed));
    }
    co_await client->clock->sleep(poll_interval);
  }
}

boost::asio::awaitable<Result<DeletionEnd>> delete_image_and_wait(TimeSpan poll_interval, control::SharedClient client,
                                                                  std::string identifier,
                                                                  std::string still_present_state) {
  for (std::uint32_t pass = 1; pass <= kEnsureDeleteAttempts; ++pass) {
    // The first pass describes at once; later passes are spaced by the poll interval.
    if (pass > 1) co_await client->clock->sleep(poll_interval);
    ZZ_CO_ASSIGN(auto found, co_await get_zizorir_image(client, identifier));
    if (!found || found->state == "DELETING") break;
    if (found->state != still_present_state) co_return DeletionEnd::Replaced;
    // A true result from delete_image ends the passes; otherwise the next pass describes again.
    // The wait runs after the passes in every case, so a delete that never took ends in the wait's
    // deadline or DELETE_FAILED error.
    if (co_await control::delete_image(client, identifier, 1, TimeSpan{})) break;
  }
  // The wait gets the state from before the delete, because a describe may still report that state
  // after the delete.
  std::optional<std::string> still_present(std::move(still_present_state));
  ZZ_CO_CHECK(co_await wait_for_image_deletion(poll_interval, std::move(client), std::move(identifier),
                                               std::move(still_present)));
  co_return DeletionEnd::Gone;
}

}  // namespace zz::images
