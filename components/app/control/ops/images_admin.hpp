// The image administration by identifier: the three listings (every page), one build, a version's
// status with its readback check, and the deletion of an image with its attempts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/app/control/model/request_bodies.hpp"
#include "components/app/control/ops/image_records.hpp"
#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"

namespace zz::control {

boost::asio::awaitable<Result<std::vector<ZizorirImageSummaryWire>>> list_all_images(
    SharedClient client);

// The first image named exactly `name` in the name-filtered listing, read page after page until it
// appears; none when no page holds it.
boost::asio::awaitable<Result<std::optional<ZizorirImageSummaryWire>>> find_image_by_name(SharedClient client,
                                                                                         std::string name);

boost::asio::awaitable<Result<std::vector<ZizorirImageVersionSummaryWire>>> list_image_versions(
    SharedClient client, std::string identifier);

// Builds as listed: without snapshot sizes.
boost::asio::awaitable<Result<std::vector<ImageBuildRecord>>> list_image_builds(SharedClient client,
                                                                               std::string identifier,
                                                                               std::string version);

boost::asio::awaitable<Result<ImageBuildRecord>> get_image_build(SharedClient client,
                                                                 std::string identifier, std::string version,
                                                                 std::string build_id);

// The readback, or a Platform error when it carries another status than the one asked for.
boost::asio::awaitable<Result<ZizorirImageVersionSummaryWire>> update_image_version_status(
    SharedClient client, std::string identifier, std::string version, ImageVersionStatus status);

// "ACTIVE" or "INACTIVE", exactly; otherwise InvalidArg.
Result<ImageVersionStatus> parse_image_version_status(std::string_view text);

// Deletes every listed version but the first, then the image; up to `attempts` attempts (0 counts
// as 1) with `backoff` slept on the client's clock before each but the first. True once the service
// accepted the image deletion; false for an identifier it would refuse or when every attempt failed.
boost::asio::awaitable<bool> delete_image(SharedClient client, std::string identifier,
                                          std::uint32_t attempts, TimeSpan backoff);

}  // namespace zz::control
