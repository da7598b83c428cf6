// Whether a launch could proceed in a region, before any work is queued: three checks in a fixed
// order ("region", "credentials", "service"), each a line with what it found and what to do about
// a failure. At most one free, read-only listing reaches the service; nothing is ever raised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/core/prelude/region.hpp"

namespace zz::preflight {

struct PreflightCheck {
  std::string_view name;  // "region", "credentials" or "service"
  bool ok = false;
  bool fatal = true;  // false only for the advisory line of an unlisted region
  bool ran = true;    // false when an earlier failure kept this check (and its call) from running
  std::string detail;
  std::string remedy;  // empty on a pass
};

struct PreflightReport {
  std::vector<PreflightCheck> checks;  // always the three, in order
  std::optional<Region> region;        // none when no region resolved
  // No fatal check failed; a skipped check counts as failed, the advisory line does not.
  bool ok() const;
};

PreflightCheck failed_preflight_check(std::string_view name, std::string detail, std::string remedy);
// Detail "not run: {reason}", remedy "fix the check above".
PreflightCheck not_run_preflight_check(std::string_view name, std::string_view reason);

// An environment variable's value; absent when unset or not Unicode.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// Builds the control-plane client of a region, loading its configuration and credential chain.
using ConnectControlPlane = std::function<boost::asio::awaitable<Result<control::SharedClient>>(Region)>;

// Without a region: $AWS_REGION, else $AWS_DEFAULT_REGION (a present value, even empty, is parsed
// strictly and never passed over), else us-east-1.
boost::asio::awaitable<PreflightReport> run_preflight_checks(std::optional<Region> region, EnvLookup env,
                                                             ConnectControlPlane connect);

}  // namespace zz::preflight
