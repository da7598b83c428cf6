/*
 * Runs three checks in a fixed order (region, credentials, service) and returns them as one
 * report. Each later check depends on the earlier ones. When the region does not resolve, or
 * credentials fail, the remaining checks are recorded as not run, and those entries count as fatal
 * failures in PreflightReport::ok. An unlisted region that still parses is the only non-fatal
 * failure, leaving the service check to show whether it works.
 */
#include "components/app/preflight/preflight.hpp"

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/operations.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "platform/codec/text.hpp"

namespace zz::preflight {
namespace {

namespace asio = boost::asio;
using codec::cat;

constexpr std::string_view kRegionCheck = "region";
constexpr std::string_view kCredentialsCheck = "credentials";
constexpr std::string_view kServiceCheck = "service";

// Every passed check is marked fatal; fatal matters only when ok is false.
PreflightCheck passed(std::string_view name, std::string detail) {
  return PreflightCheck{.name = name, .ok = true, .fatal = true, .ran = true, .detail = std::move(detail), .remedy = {}};
}

// The region the environment names; a value that does not parse is refused with the way to opt in,
// since it arrived without the caller choosing it.
Result<Region> region_from_environment(const EnvLookup& env) {
  // AWS_REGION is read before AWS_DEFAULT_REGION, and with neither set the region is us-east-1
  // with no error.
  std::optional<std::string> value = env("AWS_REGION");
  if (!value) value = env("AWS_DEFAULT_REGION");
  if (!value) return Region::us_east_1();
  auto parsed = parse_region(*value);
  if (parsed) return parsed;
  const std::string quoted = codec::quote(*value);
  return fail(ErrorKind::InvalidArg,
              cat(parsed.error().message,
                  " It arrived from $AWS_REGION or $AWS_DEFAULT_REGION rather than from a flag; pass "
                  "--unlisted-region ",
                  quoted, " (CLI) or Region.unlisted(", quoted, ") (bindings) to opt in explicitly."));
}

// A region that failed to resolve is a fatal failure listing the known regions. One that parses
// but is not in this client's list is a non-fatal warning.
PreflightCheck region_check(const Result<Region>& resolved) {
  if (!resolved) return failed_preflight_check(kRegionCheck, resolved.error().message, cat("known: ", region_list_text()));
  const std::string_view name = region_name(*resolved);
  if (is_supported(*resolved)) return passed(kRegionCheck, cat(name, " is a known VuzevORo region"));
  return PreflightCheck{.name = kRegionCheck,
                        .ok = false,
                        .fatal = false,
                        .ran = true,
                        .detail = cat(name, " is not in this client's list of VuzevORo regions"),
                        .remedy = cat("known: ", region_list_text(),
                                      "; the service check below says whether it runs VuzevORo")};
}

// One page, never followed: the answer's shape is the evidence, not its contents.
Result<control::ListManagedImagesResponseWire> read_page(Result<ControlResponse> answer) {
  // A transport failure passes through unchanged; a reply that does not read as the listing
  // response becomes the error instead.
  if (!answer) return fail(std::move(answer).error());
  return control::read_reply<control::ListManagedImagesResponseWire>(control::kListManagedZizorirImages.name,
                                                                     answer->body);
}

// The free listing whose answer shows that the endpoint speaks this client's API version.
asio::awaitable<PreflightCheck> service_check(control::SharedClient client) {
  const std::string region(region_name(client->region));
  auto calling = control::call_control(
      client->transport, control::request_of(control::kListManagedZizorirImages, control::managed_images_path()));
  Result<ControlResponse> answer = co_await std::move(calling);
  auto page = read_page(std::move(answer));
  if (!page) {
    co_return failed_preflight_check(
        kServiceCheck, cat("ListManagedZizorirImages in ", region, " failed: ", page.error().message),
        "an AccessDeniedException with no message is also what a region without VuzevORo answers; otherwise allow "
        "lambda-zizorirs:ListManagedZizorirImages");
  }
  co_return passed(kServiceCheck, cat("ListManagedZizorirImages answered in ", region, " (",
                                      std::to_string(page->items.size()), " managed base(s)); API version ",
                                      control::SERVICE_MODEL_VERSION));
}

}  // namespace

// Non-fatal failures do not count, but not-run checks do, since they are fatal and not ok.
bool PreflightReport::ok() const {
  for (const PreflightCheck& c : checks) {
    if (c.fatal && !c.ok) return false;
  }
  return true;
}

PreflightCheck failed_preflight_check(std::string_view name, std::string detail, std::string remedy) {
  return PreflightCheck{
      .name = name, .ok = false, .fatal = true, .ran = true, .detail = std::move(detail), .remedy = std::move(remedy)};
}

PreflightCheck not_run_preflight_check(std::string_view name, std::string_view reason) {
  return PreflightCheck{
      .name = name, .ok = false, .fatal = true, .ran = false, .detail = cat("not run: ", reason),
      .remedy = "fix the check above"};
}

asio::awaitable<PreflightReport> run_preflight_checks(std::optional<Region> region, EnvLookup env,
                                                      ConnectControlPlane connect) {
  // An explicit region takes precedence, and the environment is then never read.
  const Result<Region> resolved = region ? Result<Region>(std::move(*region)) : region_from_environment(env);
  PreflightReport report;
  report.checks.push_back(region_check(resolved));
  if (!resolved) {
    report.checks.push_back(not_run_preflight_check(kCredentialsCheck, "no region resolved"));
    report.checks.push_back(not_run_preflight_check(kServiceCheck, "no region resolved"));
    co_return report;
  }
  // report.region is set only once a region resolved; the early return above leaves it at its
  // default.
  report.region = *resolved;

  auto connecting = connect(*resolved);
  Result<control::SharedClient> client = co_await std::move(connecting);
  Status credentials;
  if (client) {
    auto asking = (*client)->transport->credentials();
    credentials = co_await std::move(asking);
  } else {
    // A control-plane client that cannot be built is reported as a credentials failure, since the
    // credentials call needs that client.
    credentials = fail(std::move(client).error());
  }
  if (!credentials) {
    report.checks.push_back(failed_preflight_check(kCredentialsCheck, credentials.error().message,
                                                   "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID"));
    report.checks.push_back(not_run_preflight_check(kServiceCheck, "credentials did not resolve"));
    co_return report;
  }
  report.checks.push_back(
      passed(kCredentialsCheck, cat("the default chain resolved credentials for ", region_name(*resolved))));
  // Reached only with resolved credentials, which required the client to be present.
  auto checking = service_check(*client);
  report.checks.push_back(co_await std::move(checking));
  co_return report;
}

}  // namespace zz::preflight
