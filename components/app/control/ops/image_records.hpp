// The image records as the administration hands them on, and their one-line descriptions.
#pragma once

#include <string>

#include "components/app/control/model/image_wire.hpp"

namespace zz::control {

// One build: the members of a build summary and, from GetZizorirImageBuild only, its snapshot sizes.
using ImageBuildRecord = GetImageBuildResponseWire;

// A listed build, which carries no snapshot sizes.
ImageBuildRecord build_record_from_summary(ZizorirImageBuildSummaryWire summary);

// "{id} {state} (chipset generation {g})", then " — {reason}" when there is one, then
// ", memory {} bytes, code {} bytes, disk {} bytes" for each size reported.
std::string build_description(const ImageBuildRecord& build);

// "{version} {state} / {status}", then " ({reason})" when there is one.
std::string version_description(const ZizorirImageVersionSummaryWire& version);

}  // namespace zz::control
