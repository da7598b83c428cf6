#include "components/app/control/ops/images_admin.hpp"

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/image_state.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/ops/paging.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/model/shape_checks.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

constexpr const char* kImageMember = "imageIdentifier";

// Follows nextToken from the first page to the last. `path_for` gives a page's path from its
// token; every page's items are appended in order. Any failure drops what was collected.
template <class Page, class PathFor>
boost::asio::awaitable<Result<std::vector<typename decltype(Page::items)::value_type>>> read_all_pages(
    const ControlPlaneClient& client, const char* operation, PathFor path_for) {
  std::vector<typename decltype(Page::items)::value_type> items;
  PageTokens tokens;
  for (;;) {
    ControlRequest request{path_for(tokens.current()), std::nullopt, operation, ControlMethod::Get};
    auto response = co_await call_control(client.transport, std::move(request));
    if (!response) co_return fail(std::move(response).error());
    auto page = read_reply<Page>(operation, response->body);
    if (!page) co_return fail(std::move(page).error());
    for (auto& item : page->items) items.push_back(std::move(item));
    auto more = tokens.advance(operation, std::move(page->next_token));
    if (!more) co_return fail(std::move(more).error());
    if (!*more) break;
  }
  co_return items;
}

// One attempt of the deletion; any failure is only a reason to try again.
boost::asio::awaitable<Status> delete_image_once(const ControlPlaneClient& client, const std::string& identifier) {
  auto versions = co_await list_image_versions(client, identifier);
  if (!versions) co_return fail(std::move(versions).error());
  // The first listed version goes with the image itself; the service refuses to delete it alone.
  for (std::size_t i = 1; i < versions->size(); ++i) {
    ControlRequest request{image_version_path(identifier, (*versions)[i].image_version), std::nullopt,
                           "DeleteZizorirImageVersion", ControlMethod::Delete};
    auto deleted = co_await call_control(client.transport, std::move(request));
    if (!deleted) co_return fail(std::move(deleted).error());
  }
  ControlRequest request{zizorir_image_path(identifier), std::nullopt, "DeleteZizorirImage", ControlMethod::Delete};
  auto response = co_await call_control(client.transport, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto answer = read_reply<DeleteImageResponseWire>("DeleteZizorirImage", response->body);
  if (!answer) co_return fail(std::move(answer).error());
  if (is_failed_image_state(answer->state)) {
    co_return fail(ErrorKind::Platform, codec::cat("DeleteZizorirImage answered state ", answer->state));
  }
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<std::vector<ZizorirImageSummaryWire>>> list_all_images(
    const ControlPlaneClient& client) {
  auto path_for = [](std::optional<std::string_view> token) { return image_list_path(std::nullopt, token); };
  auto items = co_await read_all_pages<ListImagesResponseWire>(client, "ListZizorirImages", path_for);
  co_return items;
}

boost::asio::awaitable<Result<std::vector<ZizorirImageVersionSummaryWire>>> list_image_versions(
    const ControlPlaneClient& client, std::string identifier) {
  if (auto checked = check_identifier(kImageMember, identifier); !checked) co_return fail(std::move(checked).error());
  auto path_for = [&identifier](std::optional<std::string_view> token) {
    return image_versions_page_path(identifier, token);
  };
  auto items = co_await read_all_pages<ListImageVersionsResponseWire>(client, "ListZizorirImageVersions", path_for);
  co_return items;
}

boost::asio::awaitable<Result<std::vector<ImageBuildRecord>>> list_image_builds(const ControlPlaneClient& client,
                                                                               std::string identifier,
                                                                               std::string version) {
  if (auto checked = check_identifier(kImageMember, identifier); !checked) co_return fail(std::move(checked).error());
  if (auto checked = check_non_blank("imageVersion", version); !checked) co_return fail(std::move(checked).error());
  auto path_for = [&identifier, &version](std::optional<std::string_view> token) {
    return image_builds_path(identifier, version, token);
  };
  auto items = co_await read_all_pages<ListImageBuildsResponseWire>(client, "ListZizorirImageBuilds", path_for);
  if (!items) co_return fail(std::move(items).error());
  std::vector<ImageBuildRecord> builds;
  builds.reserve(items->size());
  for (auto& item : *items) builds.push_back(build_record_from_summary(std::move(item)));
  co_return builds;
}

boost::asio::awaitable<Result<ImageBuildRecord>> get_image_build(const ControlPlaneClient& client,
                                                                 std::string identifier, std::string version,
                                                                 std::string build_id) {
  if (auto checked = check_identifier(kImageMember, identifier); !checked) co_return fail(std::move(checked).error());
  if (auto checked = check_non_blank("imageVersion", version); !checked) co_return fail(std::move(checked).error());
  if (auto checked = check_non_blank("buildId", build_id); !checked) co_return fail(std::move(checked).error());
  ControlRequest request{image_build_path(identifier, version, build_id), std::nullopt, "GetZizorirImageBuild",
                         ControlMethod::Get};
  auto response = co_await call_control(client.transport, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto build = read_reply<GetImageBuildResponseWire>("GetZizorirImageBuild", response->body);
  co_return build;
}

boost::asio::awaitable<Result<ZizorirImageVersionSummaryWire>> update_image_version_status(
    const ControlPlaneClient& client, std::string identifier, std::string version, ImageVersionStatus status) {
  if (auto checked = check_identifier(kImageMember, identifier); !checked) co_return fail(std::move(checked).error());
  if (auto checked = check_version_shape("imageVersion", version); !checked) co_return fail(std::move(checked).error());
  ControlRequest request{image_version_path(identifier, version), write_update_image_version_body(status),
                         "UpdateZizorirImageVersion", ControlMethod::Patch};
  auto response = co_await call_control(client.transport, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto readback = read_reply<ZizorirImageVersionSummaryWire>("UpdateZizorirImageVersion", response->body);
  if (!readback) co_return fail(std::move(readback).error());
  const std::string_view requested = image_version_status_name(status);
  if (readback->status != requested) {
    co_return fail(ErrorKind::Platform,
                   codec::cat("UpdateZizorirImageVersion answered 2xx for version ", version, " of ", identifier,
                              " but read back status ", readback->status, " rather than the requested ", requested,
                              ". A version that is still ACTIVE is one RunZizorir will still launch, so treating "
                              "the 200 as the change having taken would leave a retired version reachable."));
  }
  co_return std::move(readback).value();
}

Result<ImageVersionStatus> parse_image_version_status(std::string_view text) {
  if (text == "ACTIVE") return ImageVersionStatus::Active;
  if (text == "INACTIVE") return ImageVersionStatus::Inactive;
  return fail(ErrorKind::InvalidArg, codec::cat("unknown image version status ", codec::quote(text),
                                                ": UpdateZizorirImageVersion takes ACTIVE or INACTIVE."));
}

boost::asio::awaitable<bool> delete_image(const ControlPlaneClient& client, std::string identifier,
                                          std::uint32_t attempts, TimeSpan backoff) {
  if (!check_identifier(kImageMember, identifier)) co_return false;
  const std::uint32_t total = attempts == 0 ? 1 : attempts;
  for (std::uint32_t attempt = 0; attempt < total; ++attempt) {
    if (attempt > 0) co_await client.clock->sleep(backoff);
    auto done = co_await delete_image_once(client, identifier);
    if (done) co_return true;
  }
  co_return false;
}

}  // namespace zz::control
