// The read-only image operations the waits, the deletion and the ensure flow rest on: a describe
// where a missing image is an answer, and two best-effort listings for diagnostics that answer
// nothing instead of failing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/app/control/model/image_wire.hpp"
#include "components/core/prelude/error.hpp"

namespace zz::images {

using control::SharedClient;

// The image as GetZizorirImage describes it; none when the service answers 404.
boost::asio::awaitable<Result<std::optional<control::GetZizorirImageResponseWire>>> get_zizorir_image(
    SharedClient client, std::string identifier);

// True when the image is absent or DELETING: gone, or on its way out.
boost::asio::awaitable<Result<bool>> classify_found_image(SharedClient client, std::string identifier);

// The first item of the first ListZizorirImageVersions page; none on any failure.
boost::asio::awaitable<std::optional<control::ZizorirImageVersionSummaryWire>> image_versions_page(
    SharedClient client, std::string identifier);

// Every build of the version across all pages; none as soon as any page fails (a repeated page
// token among them).
boost::asio::awaitable<std::optional<std::vector<control::ZizorirImageBuildSummaryWire>>> image_builds_page(
    SharedClient client, std::string identifier, std::string version);

}  // namespace zz::images
