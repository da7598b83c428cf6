// The versions of one of the platform's managed base images: the values a build's base-version pin
// takes. A bare base name is refused before any call, since the service's answer to one does not
// say which member wanted an ARN.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/app/control/model/image_wire.hpp"

namespace zz::images {

// Every page, in the service's order; any failure drops what was read.
boost::asio::awaitable<Result<std::vector<control::ManagedZizorirImageVersionWire>>> list_managed_base_versions(
    control::SharedClient client, std::string base_image_arn);

}  // namespace zz::images
