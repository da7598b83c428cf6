// Every local check of an image request, in the service model's order, before anything is sent: the
// create comes after the caller's artifact upload, so a refusal from the service costs the upload.
#pragma once

#include <cstdint>
#include <string_view>

#include "components/app/control/model/client.hpp"
#include "components/app/images/build_request.hpp"

namespace zz::images {

// The silence after which this client gives up on a daemon event stream.
inline constexpr std::uint64_t kKeepaliveBoundSecs = 60;

// A RIDIVO_SSE_KEEPALIVE_SECS of 60 or more in the Dockerfile is refused.
Status check_sse_keepalive_env(std::string_view dockerfile);

// The tag character set: Unicode letters and numbers, the space and line separators, and _ . : / = + - @.
bool tag_text_allowed(std::string_view text);

// The first refusal, or nothing. `daemon_port` is the one the build's hooks.port will carry.
Status validate_image_build(const Region& region, std::uint16_t daemon_port, const ImageBuildRequest& request);
Status validate_image_build(const control::ControlPlaneClient& client, const ImageBuildRequest& request);

}  // namespace zz::images
