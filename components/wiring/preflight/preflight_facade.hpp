// Preflight as callers run it: the region from the process environment when none is given, and
// the client built as every other call builds it.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "components/app/preflight/preflight.hpp"

namespace zz {

boost::asio::awaitable<preflight::PreflightReport> run_system_preflight(std::optional<Region> region);

}  // namespace zz
