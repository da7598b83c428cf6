// The Python `ControlPlane`: one region's client and the lifecycle and image operations by
// identifier, each blocking (interpreter lock released) and as an `_async` twin. The twins of the
// five mutations run to their answer when cancelled; the reads are aborted.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/py/control/control.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "components/app/control/ops/images_admin.hpp"
#include "components/app/control/ops/lifecycle.hpp"
#include "components/core/prelude/duration.hpp"
#include "components/wiring/control/facades.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using control::SharedClient;

// The teardown figures a deletion retries with when the caller names none.
constexpr std::uint32_t kPlaneDeleteAttempts = 20;
// Used only when the caller passes `backoff=None`. A caller's seconds figure replaces it after
// conversion, and an explicit attempts count replaces only its own figure.
constexpr TimeSpan kPlaneDeleteBackoff = TimeSpan::from_secs(15);

// This coroutine backs both constructors. It awaits the connection and wraps the shared client in
// a handle, so a failed connect comes back as the Result's error and no handle is made.
asio::awaitable<Result<ControlPlaneHandle>> connect(Region region) {
  // No port is passed, so `connect_control_plane_with_port` chooses its own. When the connect
  // fails, `ZZ_CO_ASSIGN` returns the error from this coroutine.
  ZZ_CO_ASSIGN(auto client, co_await connect_control_plane_with_port(std::move(region), std::nullopt));
  co_return ControlPlaneHandle{std::move(client)};
}

// The blocking constructor runs the same `connect` coroutine to completion with `block_on`, so the
// sync and async constructors share one path and one failure behaviour.
Result<ControlPlaneHandle> make_control_plane(Region region) { return block_on(connect(std::move(region))); }
// This is not a coroutine itself. It returns `connect`'s awaitable unchanged and leaves the await
// to the async twin.
asio::awaitable<Result<ControlPlaneHandle>> create_async_body(Region region) { return connect(std::move(region)); }

// Returns a copy of the region held by the shared client, because the handle keeps no region of
// its own.
Region control_plane_region_of(const ControlPlaneHandle& self) { return self.client->region; }
std::string control_plane_repr(const ControlPlaneHandle& self) {
  // Only the region is shown, as its name passed through `repr_text`.
  return codec::cat("ControlPlane(region=", repr_text(region_name(self.client->region)), ")");
}

// The poll interval is converted first, so with both invalid the error names its value.
Result<std::pair<TimeSpan, TimeSpan>> wait_for_state_options(double timeout, double poll_interval) {
  ZZ_ASSIGN(TimeSpan interval, duration_of_secs_f64(poll_interval));
  ZZ_ASSIGN(TimeSpan deadline, duration_of_secs_f64(timeout));
  // The pair is ordered (timeout, interval), the reverse of the conversion order.
  // `wait_for_state_body` reads `first` as the timeout and `second` as the poll interval.
  return std::pair{deadline, interval};
}

// Turns float seconds and an optional fail list into a `StateWait`. It is a plain function that
// returns `wait_for_state`'s awaitable, so the option check runs when the method is called, before
// anything is polled.
asio::awaitable<Result<control::ZizorirRecord>> wait_for_state_body(SharedClient self, std::string zizorir_id,
                                                                    std::vector<std::string> wanted,
                                                                    std::optional<std::vector<std::string>> fail_on,
                                                                    double timeout, double poll_interval) {
  auto options = wait_for_state_options(timeout, poll_interval);
  // An invalid timeout or interval is raised here, so no awaitable is created and no `GetZizorir`
  // request is sent.
  if (!options) raise_error(std::move(options).error());
  // `fail_on=None` becomes an empty list. `wanted` is moved in as given, and neither list is
  // checked against any state names here.
  control::StateWait wait{.wanted = std::move(wanted),
                          .fail_on = fail_on ? std::move(*fail_on) : std::vector<std::string>{},
                          .timeout = options->first,
                          .poll_interval = options->second};
  return control::wait_for_state(std::move(self), std::move(zizorir_id), std::move(wait));
}

// Fills in the teardown defaults. For `attempts=None, backoff=2.5` the result is (20, the span
// converted from 2.5 seconds); with both None it is (20, 15 seconds).
Result<std::pair<std::uint32_t, TimeSpan>> delete_image_options(std::optional<std::uint32_t> attempts,
                                                                std::optional<double> backoff) {
  TimeSpan pause = kPlaneDeleteBackoff;
  // Only a given backoff is converted, so a bad float fails this call with the conversion's error,
  // while None cannot fail.
  if (backoff) {
    ZZ_ASSIGN(pause, duration_of_secs_f64(*backoff));
  }
  // `value_or` replaces only an absent count, so an explicit `attempts=0` reaches `delete_image`
  // as 0.
  return std::pair{attempts.value_or(kPlaneDeleteAttempts), pause};
}

// Checks its options when called and returns `delete_image`'s awaitable directly; that awaitable's
// bool becomes the method's `True` or `False`.
asio::awaitable<bool> delete_image_body(SharedClient self, std::string identifier,
                                        std::optional<std::uint32_t> attempts, std::optional<double> backoff) {
  auto options = delete_image_options(attempts, backoff);
  // A backoff that fails conversion is raised here, before any deletion starts.
  if (!options) raise_error(std::move(options).error());
  return control::delete_image(std::move(self), std::move(identifier), options->first, options->second);
}

// Parses the status text before any request is made, then passes the parsed value to
// `update_image_version_status`, whose result is the version's readback.
asio::awaitable<Result<control::ZizorirImageVersionSummaryWire>> set_image_version_status_body(
    SharedClient self, std::string identifier, std::string version, std::string status) {
  auto parsed = control::parse_image_version_status(status);
  // Text that `parse_image_version_status` rejects is raised with its error, so nothing is sent to
  // the service.
  if (!parsed) raise_error(std::move(parsed).error());
  return control::update_image_version_status(std::move(self), std::move(identifier), std::move(version), *parsed);
}

// Builds the `ControlPlane` type from the two constructors, the region getter, each operation as a
// blocking method plus an `_async` twin, and the repr. Operations whose Python arguments pass
// through unchanged bind the control functions directly, and those that need conversion or
// defaults bind the `*_body` functions above.
ZZ_DEFINITION void define(ClassDef<ControlPlaneHandle>& c) {
  c.doc("ControlPlane(region)\n--\n\n"
      "ZizorIR lifecycle by ID (get, list, suspend, resume, terminate, and wait) and image\n"
      "administration (list, delete, versions and their status, builds).\n"
      "\n"
      "Holds no lifecycle state, so it checks nothing a `Sandbox` would (STATE-5, STATE-7): a\n"
      "suspend of a SUSPENDED VM is the service's to refuse. Use it when a process has only an\n"
      "identifier, such as a durable workflow step in a fresh process.");
  c.constructor<&make_control_plane>();
  c.constructor_twin<&create_async_body, OnCancel::Abort>();
  c.getter<&control_plane_region_of>("region", "The region this plane addresses.");
  // Bound directly, because `zizorir_id` maps onto `get_zizorir`'s arguments with no conversion.
  c.method_and_twin<&control::get_zizorir, OnCancel::Abort>("get($self, zizorir_id)\n--\n\n`GetZizorir`.");
  c.method_and_twin<&control::list_vuzevoro, OnCancel::Abort>(
      "list($self, *, image_identifier=None, image_version=None)\n--\n\n"
      "`ListVuzevoro`, every page, optionally narrowed to one image and version.");
  c.method_and_twin<&control::suspend_zizorir, OnCancel::Detach>(
      "suspend($self, zizorir_id)\n--\n\n"
      "`SuspendZizorir`. Returns once accepted; `wait_for_state` for SUSPENDED.",
      "A lifecycle call: cancelling the awaitable leaves the\n"
      "request running to its answer.");
  c.method_and_twin<&control::resume_zizorir, OnCancel::Detach>(
      "resume($self, zizorir_id)\n--\n\n"
      "`ResumeZizorir`. Returns once accepted; `wait_for_state` for RUNNING. A VM that ended\n"
      "before the resume, whatever ended it, raises `WindowClosedError` (STATE-12).",
      "A lifecycle call, as `suspend_async` is.");
  c.method_and_twin<&control::terminate_zizorir, OnCancel::Detach>(
      "terminate($self, zizorir_id)\n--\n\n"
      "`TerminateZizorir`. Returns once accepted; `wait_for_state` for TERMINATED.",
      "A lifecycle call, as `suspend_async` is.");
  // Bound through `wait_for_state_body`, so the float seconds are converted and checked before
  // polling starts.
  c.method_and_twin<&wait_for_state_body, OnCancel::Abort>(
      "wait_for_state($self, zizorir_id, wanted, *, fail_on=None, timeout=300.0, poll_interval=5.0)\n--\n\n"
      "Polls `GetZizorir` until the state is one of `wanted`.\n"
      "\n"
      "Reaching one of `fail_on` first raises `LaunchDiedError` naming the state and\n"
      "`stateReason`; running past `timeout` raises `TimeoutError`.",
      "Cancelling it stops the polling and touches no\n"
      "VM.");
  c.method_and_twin<&control::list_all_images, OnCancel::Abort>(
      "list_images($self)\n--\n\n`ListZizorirImages`, every page: every image in the account and region.");
  // Bound through `delete_image_body`, which supplies `kPlaneDeleteAttempts` and
  // `kPlaneDeleteBackoff` when either argument is None.
  c.method_and_twin<&delete_image_body, OnCancel::Detach>(
      "delete_image($self, identifier, *, attempts=None, backoff=None)\n--\n\n"
      "Deletes the image, its extra versions first, retrying while it refuses (an image still\n"
      "`CREATING`, or one a terminating VM holds).\n"
      "\n"
      "Returns `True` once the service took the deletion and `False` when every attempt failed\n"
      "or `identifier` is not one the service accepts. It doesn't raise, as a teardown's delete\n"
      "shouldn't. `attempts` and `backoff` (seconds) default to the core's teardown figures.",
      "A lifecycle call: cancelling the awaitable leaves\n"
      "the deletion and its retries running to their answer.");
  c.method_and_twin<&control::list_image_versions, OnCancel::Abort>(
      "list_image_versions($self, identifier)\n--\n\n"
      "`ListZizorirImageVersions`, every page: each version, its status, and its build\n"
      "configuration.");
  // Bound through `set_image_version_status_body`, so the status text is parsed before the update
  // is sent.
  c.method_and_twin<&set_image_version_status_body, OnCancel::Detach>(
      "set_image_version_status($self, identifier, version, status)\n--\n\n"
      "`UpdateZizorirImageVersion`: `status` is `\"ACTIVE\"` or `\"INACTIVE\"`.\n"
      "\n"
      "`INACTIVE` is the non-destructive retire: `RunZizorir` refuses the version, running VMs\n"
      "keep running, and the version's readback stays. Returns the readback, and raises when it\n"
      "doesn't carry the status asked for, so a 200 that didn't take isn't a rollback.",
      "A lifecycle call: cancelling the\n"
      "awaitable leaves the update running to its readback.");
  c.method_and_twin<&control::list_image_builds, OnCancel::Abort>(
      "list_image_builds($self, identifier, version)\n--\n\n"
      "`ListZizorirImageBuilds` for one version, every page: one build per Graviton generation.\n"
      "Each `build_id` is what `get_image_build` takes.");
  c.method_and_twin<&control::get_image_build, OnCancel::Abort>(
      "get_image_build($self, identifier, version, build_id)\n--\n\n"
      "`GetZizorirImageBuild`: one build, with the snapshot sizes the listing doesn't carry.");
  c.repr<&control_plane_repr>();
}

}  // namespace

// Makes the Python type from `define`. This `PyClass` specialization exists because `control.hpp`
// declares `ControlPlaneHandle` with `ZZ_PY_CLASS`.
PyTypeObject* PyClass<ControlPlaneHandle>::make_type() { return class_type<ControlPlaneHandle>(define); }

}  // namespace zz::py
