/*
 * Polls GetZizorirImage until the image settles, and turns each way a build wait can end into one
 * result or error. wait_for_image drives the loop on the client's clock. On a Failed state it
 * hands the last describe to diagnose_failure, which finds the failed version and gathers the
 * stated reasons from its builds. Once past the pending threshold it asks never_scheduled whether
 * every build is still PENDING. The helpers answer nothing when a lookup fails, so only the
 * describe call itself can end the wait with a transport or parsing error.
 */
#include "components/app/images/ops/wait_image.hpp"

#include <cmath>
#include <vector>

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/image_state.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/operations.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/ops/image_records.hpp"
#include "components/app/control/ops/images_admin.hpp"
#include "components/app/control/ops/paging.hpp"
#include "components/app/control/ops/zizorir_record.hpp"
#include "components/app/images/ops/lookups.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {
namespace {

using namespace control;
using codec::cat;

// Rounds to the nearest whole second for messages; for example, 241.6 s becomes 242.
std::string whole_secs(TimeSpan t) { return codec::plain_float(std::nearbyint(t.as_secs_f64())); }

// The replayed-token signature: every build of the image's first version still PENDING. Any
// failed lookup counts as not wedged.
boost::asio::awaitable<std::optional<Error>> never_scheduled(SharedClient client, std::string identifier,
                                                             TimeSpan elapsed) {
  auto version = co_await image_versions_page(client, identifier);
  // Only the first version on the first listing page is used; other versions are never consulted.
  if (!version) co_return std::nullopt;
  auto builds = co_await image_builds_page(client, identifier, version->image_version);
  // An empty build list does not count as wedged, because with no builds there is no all-PENDING
  // signature to match.
  if (!builds || builds->empty()) co_return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& b : *builds) {
    // A single build in any other state, even a failed one, rules the signature out, and the loop
    // returns as soon as it sees one.
    if (b.build_state != "PENDING") co_return std::nullopt;
    labels.push_back(build_label(b));
  }
  co_return Error(
      ErrorKind::BuildWedged,
      cat("build never scheduled after ", whole_secs(elapsed), "s: all ", builds->size(), " builds are still PENDING (",
          codec::join(labels, ", "),
          "). This is the clientToken replay signature — a clientToken is a permanent idempotency key, so a create "
          "whose token repeats an earlier one is replayed as a no-op: the image sits in CREATING with its builds never "
          "queued, cannot be deleted (CREATING forbids it), and its only version cannot be dropped either because it "
          "is the last one. Two images were wedged this way for ~15 hours (docs/PLATFORM.md, '`clientToken` is a "
          "permanent idempotency key'). Waiting will not help."));
}

// The failed version the answer names, searched page by page; none when no page holds it or a
// page fails.
boost::asio::awaitable<std::optional<ZizorirImageVersionSummaryWire>> find_version(SharedClient client,
                                                                                  std::string arn,
                                                                                  std::string wanted) {
  PageTokens tokens;
  for (;;) {
    ControlRequest request = request_of(kListZizorirImageVersions, image_versions_page_path(arn, tokens.current()));
    auto response = co_await call_control(client->transport, std::move(request));
    if (!response) co_return std::nullopt;
    auto page = read_list_image_versions_response(response->body);
    if (!page) co_return std::nullopt;
    for (auto& v : page->items)
      if (v.image_version == wanted) co_return std::move(v);
    auto more = tokens.advance(kListZizorirImageVersions.name, std::move(page->next_token));
    // Returns nothing on a bad token answer, or after the last page when the wanted version
    // appeared on no page.
    if (!more || !*more) co_return std::nullopt;
  }
}

// Why the build failed, from the reasons the service stated; every failed lookup only narrows it.
boost::asio::awaitable<Error> diagnose_failure(SharedClient client, GetZizorirImageResponseWire image) {
  std::optional<ZizorirImageVersionSummaryWire> version;
  // When the describe names the latest failed version, that version is searched for; otherwise the
  // first item of the first versions page is used instead.
  if (image.latest_failed_image_version) {
    version = co_await find_version(client, image.image_arn, *image.latest_failed_image_version);
  } else {
    version = co_await image_versions_page(client, image.image_arn);
  }
  std::vector<std::string> reasons;
  if (version && version->state_reason) {
    reasons.push_back(cat("version ", version->image_version, " is ", version->state, " because ",
                          *version->state_reason));
  }
  if (version) {
    auto builds = co_await image_builds_page(client, image.image_arn, version->image_version);
    for (const auto& b : builds.value_or(std::vector<ZizorirImageBuildSummaryWire>{})) {
      // Builds with no stateReason, and PENDING builds, add nothing. Each of the rest is described
      // through a full build lookup, falling back to the summary's label when that lookup fails.
      if (!b.state_reason || b.build_state == "PENDING") continue;
      auto full = co_await get_image_build(client, image.image_arn, version->image_version, b.build_id);
      reasons.push_back(cat("build ", full ? build_description(*full) : build_label(b)));
    }
  }
  std::string cause;
  if (!reasons.empty()) {
    cause = cat("The service stated the cause: ", codec::join(reasons, "; "), ". Full build logs are in ",
                DEFAULT_LOG_GROUP_PREFIX, "/", image.name, ".");
  } else {
    cause = cat("Neither the failed version nor any of its builds carried a stateReason, so the service stated no "
                "cause. If the build log group ", DEFAULT_LOG_GROUP_PREFIX, "/", image.name,
                " also contains no events, the cause is most likely the build role's log permissions rather than a "
                "silent service: the role must grant logs on the ", DEFAULT_LOG_GROUP_PREFIX,
                "/* prefix, and a policy granting /aws/lambda/vuzevoro/* instead — the plausible spelling, and the "
                "wrong one — produces builds with no logs at all (docs/PLATFORM.md, 'Build logs go to ",
                DEFAULT_LOG_GROUP_PREFIX, "/<image-name>').");
  }
  co_return Error(ErrorKind::Platform, cat("the image build for ", image.name, " failed: ", image.state, ". ", cause));
}

}  // namespace

boost::asio::awaitable<Result<ImageRecord>> wait_for_image(SharedClient client, std::string identifier,
                                                           BuildWait settings) {
  ZZ_CO_CHECK(check_identifier("imageIdentifier", identifier));
  // The deadline and the pending threshold are both measured from this point on the client's
  // clock, not from when the image was created.
  const TimeSpan start = client->clock->elapsed();
  bool pending_check_done = false;
  for (;;) {
    ControlRequest request = request_of(kGetZizorirImage, zizorir_image_path(identifier));
    // A failed describe or an unreadable body ends the wait at once with that error; nothing here
    // retries.
    ZZ_CO_ASSIGN(auto response, co_await call_control(client->transport, std::move(request)));
    ZZ_CO_ASSIGN(auto image, read_get_image_response(response.body));
    const ImageStateClass state = classify_image_state(image.state);
    if (state == ImageStateClass::Usable) {
      co_return ImageRecord{.arn = std::move(image.image_arn),
                            .name = std::move(image.name),
                            .version = image.latest_active_image_version.value_or(""),
                            .state = std::move(image.state),
                            .size = settings.size};
    }
    // This is checked before the deadline, so a Failed state seen on the last poll is reported
    // with its diagnosis rather than as a timeout.
    if (state == ImageStateClass::Failed) co_return fail(co_await diagnose_failure(client, std::move(image)));
    // An image being deleted under the wait will never become usable: waiting out the deadline
    // would only hide that.
    if (state == ImageStateClass::Deleting || state == ImageStateClass::Gone) {
      co_return fail(ErrorKind::Platform, cat("image ", identifier, " is ", image.state,
                                              " while its build was awaited, so it will not become usable"));
    }
    const TimeSpan elapsed = saturating_sub(client->clock->elapsed(), start);
    // The strict comparison and the flag run the check at most once, on the first poll past the
    // threshold. With the defaults of 15 s polls and a 240 s threshold, that is roughly the poll
    // near 255 s.
    if (!pending_check_done && elapsed > settings.pending_threshold) {
      pending_check_done = true;
      if (auto wedged = co_await never_scheduled(client, identifier, elapsed)) co_return fail(std::move(*wedged));
    }
    // With the defaults, the loop gives up on the first poll at or past 2700 s: about 180 polls of
    // 15 s, plus the time each call takes.
    if (elapsed >= settings.timeout) {
      co_return fail(deadline_error(
          cat("image ", identifier, " did not become usable (last state ", image.state, ")"), elapsed));
    }
    // The sleep follows every check, so the first describe is sent immediately.
    co_await client->clock->sleep(settings.poll_interval);
  }
}

}  // namespace zz::images
