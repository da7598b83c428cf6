/*
 * Lists a managed base image's versions through read_all_pages, and refuses any identifier that is
 * not an ARN before the first call is made.
 */
#include "components/app/images/ops/managed_versions.hpp"

#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/ops/paging.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {

boost::asio::awaitable<Result<std::vector<control::ManagedZizorirImageVersionWire>>> list_managed_base_versions(
    control::SharedClient client, std::string base_image_arn) {
  ZZ_CO_CHECK(control::check_identifier("imageIdentifier", base_image_arn));
  // Only the "arn:" prefix is checked here; the rest of the identifier's shape is left to
  // check_identifier above and to the service.
  if (!base_image_arn.starts_with("arn:")) {
    co_return fail(
        ErrorKind::Precondition,
        codec::cat("ListManagedZizorirImageVersions needs the managed base's full ARN, not ", codec::quote(base_image_arn),
                   ". The service answers `ValidationException: Invalid ARN format: ", base_image_arn,
                   "` for a bare name (measured 2026-08-16), which names the value without saying which member wanted "
                   "an ARN. `BaseImage::al2023().arn(region)` builds one — arn:aws:lambda:",
                   region_name(client->region), ":aws:zizorir-image:", base_image_arn, "."));
  }
  // The lambda holds its own copy of the ARN and builds each page's path from it and the current
  // token.
  auto path_for = [arn = base_image_arn](std::optional<std::string_view> token) {
    return control::managed_image_versions_path(arn, token);
  };
  auto items = co_await control::read_all_pages<control::ListManagedVersionsResponseWire>(
      client, control::kListManagedZizorirImageVersions, path_for);
  co_return items;
}

}  // namespace zz::images
