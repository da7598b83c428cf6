/*
 * Implements image administration over the control-plane transport. Each call checks its
 * identifier and other inputs locally, then sends a request built from an operation descriptor and
 * a service path, and reads the reply body into a wire type. Full listings go through
 * read_all_pages, with a path builder called for each page token. The name search instead walks
 * PageTokens itself, so it can stop at the first exact match. One deletion attempt lists the
 * versions, deletes each but the first, then deletes the image, and poll_until repeats that
 * attempt on the client's clock.
 */
#include "components/app/control/ops/images_admin.hpp"

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/operations.hpp"
#include "components/app/control/model/image_state.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/model/shape_checks.hpp"
#include "components/app/control/ops/paging.hpp"
#include "components/app/control/ops/poll.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

// The member name under which every image identifier is checked.
constexpr const char* kImageMember = "imageIdentifier";

// One attempt of the deletion; any failure is only a reason to try again.
boost::asio::awaitable<Status> delete_image_once(SharedClient client, std::string identifier) {
  // Versions are listed afresh on every attempt. A failure here, in any version delete or in the
  // image delete, returns early through the macros and leaves the remaining work to the next
  // attempt.
  ZZ_CO_ASSIGN(auto versions, co_await list_image_versions(client, identifier));
  // The first listed version goes with the image itself; the service refuses to delete it alone.
  for (std::size_t i = 1; i < versions.size(); ++i) {
    ControlRequest request =
        request_of(kDeleteZizorirImageVersion, image_version_path(identifier, versions[i].image_version));
    // A refused version deletion ends the attempt before the image deletion is sent.
    ZZ_CO_CHECK(co_await call_control(client->transport, std::move(request)));
  }
  ControlRequest request = request_of(kDeleteZizorirImage, zizorir_image_path(identifier));
  ZZ_CO_ASSIGN(auto response, co_await call_control(client->transport, std::move(request)));
  ZZ_CO_ASSIGN(auto answer, read_reply<DeleteImageResponseWire>(kDeleteZizorirImage.name, response.body));
  // A 2xx answer still fails the attempt when is_failed_image_state marks its state as failed, so
  // poll_until retries it.
  if (is_failed_image_state(answer.state)) {
    co_return fail(ErrorKind::Platform, codec::cat(kDeleteZizorirImage.name, " answered state ", answer.state));
  }
  co_return Status{};
}

// One attempt as a poll's step: answered once the deletion was taken.
boost::asio::awaitable<std::optional<bool>> delete_image_step(SharedClient client, std::string identifier) {
  Status done = co_await delete_image_once(std::move(client), std::move(identifier));
  // The error is dropped here: a poll step only says whether it answered, so delete_image never
  // learns why an attempt failed.
  co_return done ? std::optional<bool>(true) : std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<ZizorirImageSummaryWire>>> list_all_images(
    SharedClient client) {
  // Listing every image passes no name filter; only the page token changes between requests.
  auto path_for = [](std::optional<std::string_view> token) { return image_list_path(std::nullopt, token); };
  auto items = co_await read_all_pages<ListImagesResponseWire>(client, kListZizorirImages, path_for);
  co_return items;
}

boost::asio::awaitable<Result<std::optional<ZizorirImageSummaryWire>>> find_image_by_name(SharedClient client,
                                                                                         std::string name) {
  ZZ_CO_CHECK(check_non_blank("nameFilter", name));
  // PageTokens is driven by hand rather than through read_all_pages, so the search returns on the
  // first page holding an exact match and fetches no later pages.
  PageTokens tokens;
  for (;;) {
    ControlRequest request = request_of(kListZizorirImages, image_list_path(name, tokens.current()));
    ZZ_CO_ASSIGN(auto response, co_await call_control(client->transport, std::move(request)));
    ZZ_CO_ASSIGN(auto page, read_reply<ListImagesResponseWire>(kListZizorirImages.name, response.body));
    // The service's filter narrows the listing without deciding it: only an exact name counts.
    for (auto& item : page.items)
      if (item.name == name) co_return std::optional<ZizorirImageSummaryWire>(std::move(item));
    // No nextToken ends the search with an empty optional. A token handed out twice ends it with
    // the Protocol error from advance.
    ZZ_CO_ASSIGN(bool more, tokens.advance(kListZizorirImages.name, std::move(page.next_token)));
    if (!more) co_return std::optional<ZizorirImageSummaryWire>{};
  }
}

boost::asio::awaitable<Result<std::vector<ZizorirImageVersionSummaryWire>>> list_image_versions(
    SharedClient client, std::string identifier) {
  ZZ_CO_CHECK(check_identifier(kImageMember, identifier));
  // The identifier is captured by value, so the path builder owns its own copy for every page
  // request.
  auto path_for = [identifier](std::optional<std::string_view> token) {
    return image_versions_page_path(identifier, token);
  };
  auto items = co_await read_all_pages<ListImageVersionsResponseWire>(client, kListZizorirImageVersions, path_for);
  co_return items;
}

boost::asio::awaitable<Result<std::vector<ImageBuildRecord>>> list_image_builds(SharedClient client,
                                                                               std::string identifier,
                                                                               std::string version) {
  ZZ_CO_CHECK(check_identifier(kImageMember, identifier));
  ZZ_CO_CHECK(check_non_blank("imageVersion", version));
  auto path_for = [identifier, version](std::optional<std::string_view> token) {
    return image_builds_path(identifier, version, token);
  };
  ZZ_CO_ASSIGN(auto items,
               co_await read_all_pages<ListImageBuildsResponseWire>(client, kListZizorirImageBuilds, path_for));
  std::vector<ImageBuildRecord> builds;
  builds.reserve(items.size());
  // Each listed summary becomes a record without snapshot sizes, keeping the listing's order.
  for (auto& item : items) builds.push_back(build_record_from_summary(std::move(item)));
  co_return builds;
}

boost::asio::awaitable<Result<ImageBuildRecord>> get_image_build(SharedClient client,
                                                                 std::string identifier, std::string version,
                                                                 std::string build_id) {
  ZZ_CO_CHECK(check_identifier(kImageMember, identifier));
  ZZ_CO_CHECK(check_non_blank("imageVersion", version));
  ZZ_CO_CHECK(check_non_blank("buildId", build_id));
  // Unlike the listing, this answer is read whole as GetImageBuildResponseWire, so the record can
  // carry snapshot sizes.
  ControlRequest request = request_of(kGetZizorirImageBuild, image_build_path(identifier, version, build_id));
  ZZ_CO_ASSIGN(auto response, co_await call_control(client->transport, std::move(request)));
  auto build = read_reply<GetImageBuildResponseWire>(kGetZizorirImageBuild.name, response.body);
  co_return build;
}

boost::asio::awaitable<Result<ZizorirImageVersionSummaryWire>> update_image_version_status(
    SharedClient client, std::string identifier, std::string version, ImageVersionStatus status) {
  ZZ_CO_CHECK(check_identifier(kImageMember, identifier));
  // The version goes through check_version_shape here, not only check_non_blank as in the build
  // calls.
  ZZ_CO_CHECK(check_version_shape("imageVersion", version));
  ControlRequest request = request_of(kUpdateZizorirImageVersion, image_version_path(identifier, version),
                                      write_update_image_version_body(status));
  ZZ_CO_ASSIGN(auto response, co_await call_control(client->transport, std::move(request)));
  ZZ_CO_ASSIGN(auto readback,
               read_reply<ZizorirImageVersionSummaryWire>(kUpdateZizorirImageVersion.name, response.body));
  const std::string_view requested = image_version_status_name(status);
  // A 2xx with the wrong status is still a failure. For example, asking for INACTIVE and reading
  // back ACTIVE yields a Platform error instead of the readback.
  if (readback.status != requested) {
    co_return fail(ErrorKind::Platform,
                   codec::cat(kUpdateZizorirImageVersion.name, " answered 2xx for version ", version, " of ",
                              identifier, " but read back status ", readback.status, " rather than the requested ",
                              requested,
                              ". A version that is still ACTIVE is one RunZizorir will still launch, so treating "
                              "the 200 as the change having taken would leave a retired version reachable."));
  }
  co_return std::move(readback);
}

Result<ImageVersionStatus> parse_image_version_status(std::string_view text) {
  // The comparison is exact and case-sensitive, so "active" or " ACTIVE" falls through to
  // InvalidArg.
  if (text == "ACTIVE") return ImageVersionStatus::Active;
  if (text == "INACTIVE") return ImageVersionStatus::Inactive;
  return fail(ErrorKind::InvalidArg, codec::cat("unknown image version status ", codec::quote(text),
                                                ": UpdateZizorirImageVersion takes ACTIVE or INACTIVE."));
}

boost::asio::awaitable<bool> delete_image(SharedClient client, std::string identifier,
                                          std::uint32_t attempts, TimeSpan backoff) {
  // An identifier that fails the check gives false without any request, and the check's message is
  // discarded.
  if (!check_identifier(kImageMember, identifier)) co_return false;
  std::function<boost::asio::awaitable<std::optional<bool>>()> step = [client, identifier] {
    return delete_image_step(client, identifier);
  };
  PollEnd<bool> end = co_await poll_until(
      client->clock, PollLimit{.attempts = attempts == 0 ? 1 : attempts, .interval = backoff}, std::move(step));
  // An answer exists only when some attempt's image deletion was accepted with a state that is not
  // failed.
  co_return end.answer.has_value();
}

}  // namespace zz::control
