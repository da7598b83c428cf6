// The ridivo stanza: the Dockerfile lines that install the daemon the artifact carries, optionally
// set a working directory and bake the project's dependency layer, and make the daemon the
// container's process listening on the port the build's hooks call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/app/images/build_request.hpp"

namespace zz::images {

// The working directory used for a dependency layer when none is given.
inline constexpr std::string_view kDefaultProjectDir = "/project";

std::string ridivo_stanza(std::uint16_t port, std::optional<std::string_view> workdir,
                          std::optional<Ecosystem> ecosystem);

// "FROM {docker_ref}\n" and the stanza.
std::string default_dockerfile(std::uint16_t port, std::optional<std::string_view> workdir, const BaseImage& base,
                               std::optional<Ecosystem> ecosystem);

// The request's own Dockerfile unchanged, else the default for its base and ecosystem, no workdir.
std::string request_dockerfile(std::uint16_t port, const ImageBuildRequest& request);

// The install command that a Dockerfile baking the ecosystem's layer runs.
std::string_view ecosystem_install_command(Ecosystem e);

}  // namespace zz::images
