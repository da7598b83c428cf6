/*
 * Read-only image lookups built on call_control. get_zizorir_image turns a 404 into an empty
 * answer instead of an error, and classify_found_image reduces that answer to gone-or-leaving. The
 * two listing helpers answer nothing on any failure, so diagnostics can carry on without them.
 * Each call builds a fresh ControlRequest on the client's transport, and no state is kept between
 * calls.
 */
#include "components/app/images/ops/lookups.hpp"

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/image_state.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/operations.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/ops/paging.hpp"

namespace zz::images {

using namespace control;

boost::asio::awaitable<Result<std::optional<GetZizorirImageResponseWire>>> get_zizorir_image(SharedClient client,
                                                                                             std::string identifier) {
  ZZ_CO_CHECK(check_identifier("imageIdentifier", identifier));
  ControlRequest request = request_of(kGetZizorirImage, zizorir_image_path(identifier));
  // Only 404 is listed, so a 404 comes back as a normal response that the check below can turn
  // into an empty answer.
  std::vector<std::uint16_t> absent_is_an_answer{404};
  ZZ_CO_ASSIGN(auto response, co_await call_control_accepting(client->transport, std::move(request),
                                                              std::move(absent_is_an_answer)));
  if (response.status == 404) co_return std::optional<GetZizorirImageResponseWire>{};
  ZZ_CO_ASSIGN(auto image, read_get_image_response(response.body));
  co_return std::optional<GetZizorirImageResponseWire>(std::move(image));
}

boost::asio::awaitable<Result<bool>> classify_found_image(SharedClient client, std::string identifier) {
  ZZ_CO_ASSIGN(auto found, co_await get_zizorir_image(std::move(client), std::move(identifier)));
  // Lookup errors pass straight up; an image found in any state other than Deleting, including a
  // failed or creating one, yields false.
  co_return !found || classify_image_state(found->state) == ImageStateClass::Deleting;
}

boost::asio::awaitable<std::optional<ZizorirImageVersionSummaryWire>> image_versions_page(SharedClient client,
                                                                                         std::string identifier) {
  // No page token is passed, so only the first page is read and only its first item is used; later
  // pages are never requested.
  ControlRequest request = request_of(kListZizorirImageVersions, image_versions_page_path(identifier, std::nullopt));
  auto response = co_await call_control(client->transport, std::move(request));
  if (!response) co_return std::nullopt;
  auto page = read_list_image_versions_response(response->body);
  if (!page || page->items.empty()) co_return std::nullopt;
  co_return std::move(page->items.front());
}

boost::asio::awaitable<std::optional<std::vector<ZizorirImageBuildSummaryWire>>> image_builds_page(
    SharedClient client, std::string identifier, std::string version) {
  std::vector<ZizorirImageBuildSummaryWire> builds;
  PageTokens tokens;
  // Each page's items are appended before the token answer is checked, but an empty answer from
  // advance discards everything gathered, so callers get every page or nothing.
  for (;;) {
    ControlRequest request =
        request_of(kListZizorirImageBuilds, image_builds_path(identifier, version, tokens.current()));
    auto response = co_await call_control(client->transport, std::move(request));
    if (!response) co_return std::nullopt;
    auto page = read_list_image_builds_response(response->body);
    if (!page) co_return std::nullopt;
    auto more = tokens.advance(kListZizorirImageBuilds.name, std::move(page->next_token));
    for (auto& b : page->items) builds.push_back(std::move(b));
    if (!more) co_return std::nullopt;
    // A false answer from advance means there is no next token, so the listing is complete.
    if (!*more) co_return builds;
  }
}

}  // namespace zz::images
