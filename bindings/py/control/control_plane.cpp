// The Python `ControlPlane`: one region's client and the lifecycle and image operations by
// identifier, each blocking (interpreter lock released) and as an `_async` twin. The twins of the
// five mutations run to their answer when cancelled; the reads are aborted.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/py/control/control.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "components/app/control/ops/images_admin.hpp"
#include "components/app/control/ops/lifecycle.hpp"
#include "components/wiring/control/facades.hpp"
#include "components/domain/cost/seconds.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using control::ControlPlaneClient;
using control::SharedClient;

// The teardown figures a deletion retries with when the caller names none.
constexpr std::uint32_t kDefaultDeleteAttempts = 20;
constexpr TimeSpan kDefaultDeleteBackoff = TimeSpan::from_secs(15);

// Runs `op` on the client while holding its own reference to it, so neither the Python object nor
// the arguments need outlive the call.
template <class T, class... A>
asio::awaitable<T> holding(SharedClient client, asio::awaitable<T> (*op)(const ControlPlaneClient&, A...),
                           std::type_identity_t<A>... args) {
  auto result = co_await op(*client, std::move(args)...);
  co_return result;
}

asio::awaitable<Result<ControlPlaneHandle>> connect(Region region) {
  auto client = co_await connect_control_plane_with_port(std::move(region), std::nullopt);
  if (!client) co_return fail(std::move(client).error());
  co_return ControlPlaneHandle{std::move(client).value()};
}

Result<ControlPlaneHandle> make(Region region) { return block_on(connect(std::move(region))); }
asio::awaitable<Result<ControlPlaneHandle>> create_async_body(Region region) { return connect(std::move(region)); }

Region region_of(const ControlPlaneHandle& self) { return self.client->region; }
std::string repr_of(const ControlPlaneHandle& self) {
  return codec::cat("ControlPlane(region=", repr_text(region_name(self.client->region)), ")");
}

asio::awaitable<Result<control::ZizorirRecord>> get_body(const ControlPlaneHandle& self, std::string zizorir_id) {
  return holding(self.client, &control::get_zizorir, std::move(zizorir_id));
}

asio::awaitable<Result<std::vector<control::VuzevorOummaryRecord>>> list_body(
    const ControlPlaneHandle& self, std::optional<std::string> image_identifier,
    std::optional<std::string> image_version) {
  return holding(self.client, &control::list_vuzevoro, std::move(image_identifier), std::move(image_version));
}

asio::awaitable<Status> suspend_body(const ControlPlaneHandle& self, std::string zizorir_id) {
  return holding(self.client, &control::suspend_zizorir, std::move(zizorir_id));
}

asio::awaitable<Status> resume_body(const ControlPlaneHandle& self, std::string zizorir_id) {
  return holding(self.client, &control::resume_zizorir, std::move(zizorir_id));
}

asio::awaitable<Status> terminate_body(const ControlPlaneHandle& self, std::string zizorir_id) {
  return holding(self.client, &control::terminate_zizorir, std::move(zizorir_id));
}

// The poll interval is converted first, so with both invalid the error names its value.
Result<std::pair<TimeSpan, TimeSpan>> wait_for_state_options(double timeout, double poll_interval) {
  auto interval = cost::duration_of_secs_f64(poll_interval);
  if (!interval) return fail(std::move(interval).error());
  auto deadline = cost::duration_of_secs_f64(timeout);
  if (!deadline) return fail(std::move(deadline).error());
  return std::pair{*deadline, *interval};
}

asio::awaitable<Result<control::ZizorirRecord>> wait_for_state_body(
    const ControlPlaneHandle& self, std::string zizorir_id, std::vector<std::string> wanted,
    std::optional<std::vector<std::string>> fail_on, Defaulted<double> timeout, Defaulted<double> poll_interval) {
  auto options = wait_for_state_options(timeout.value_or(300.0), poll_interval.value_or(5.0));
  if (!options) raise_error(std::move(options).error());
  control::StateWait wait{std::move(wanted), fail_on ? std::move(*fail_on) : std::vector<std::string>{},
                          options->first, options->second};
  return holding(self.client, &control::wait_for_state, std::move(zizorir_id), std::move(wait));
}

asio::awaitable<Result<std::vector<control::ZizorirImageSummaryWire>>> list_images_body(
    const ControlPlaneHandle& self) {
  return holding(self.client, &control::list_all_images);
}

Result<std::pair<std::uint32_t, TimeSpan>> delete_image_options(std::optional<std::uint32_t> attempts,
                                                                std::optional<double> backoff) {
  TimeSpan pause = kDefaultDeleteBackoff;
  if (backoff) {
    auto converted = cost::duration_of_secs_f64(*backoff);
    if (!converted) return fail(std::move(converted).error());
    pause = *converted;
  }
  return std::pair{attempts.value_or(kDefaultDeleteAttempts), pause};
}

asio::awaitable<bool> delete_image_body(const ControlPlaneHandle& self, std::string identifier,
                                        std::optional<std::uint32_t> attempts, std::optional<double> backoff) {
  auto options = delete_image_options(attempts, backoff);
  if (!options) raise_error(std::move(options).error());
  return holding(self.client, &control::delete_image, std::move(identifier), options->first, options->second);
}

asio::awaitable<Result<std::vector<control::ZizorirImageVersionSummaryWire>>> list_image_versions_body(
    const ControlPlaneHandle& self, std::string identifier) {
  return holding(self.client, &control::list_image_versions, std::move(identifier));
}

asio::awaitable<Result<control::ZizorirImageVersionSummaryWire>> set_image_version_status_body(
    const ControlPlaneHandle& self, std::string identifier, std::string version, std::string status) {
  auto parsed = control::parse_image_version_status(status);
  if (!parsed) raise_error(std::move(parsed).error());
  return holding(self.client, &control::update_image_version_status, std::move(identifier), std::move(version),
                 *parsed);
}

asio::awaitable<Result<std::vector<control::ImageBuildRecord>>> list_image_builds_body(
    const ControlPlaneHandle& self, std::string identifier, std::string version) {
  return holding(self.client, &control::list_image_builds, std::move(identifier), std::move(version));
}

asio::awaitable<Result<control::ImageBuildRecord>> get_image_build_body(const ControlPlaneHandle& self,
                                                                        std::string identifier,
                                                                        std::string version, std::string build_id) {
  return holding(self.client, &control::get_image_build, std::move(identifier), std::move(version),
                 std::move(build_id));
}

void define(ClassDef<ControlPlaneHandle>& c) {
  c.doc("ControlPlane(region)\n"
      "--\n"
      "\n"
      "ZizorIR lifecycle by ID (get, list, suspend, resume, terminate, and wait) and image\n"
      "administration (list, delete, versions and their status, builds).\n"
      "\n"
      "Holds no lifecycle state, so it checks nothing a `Sandbox` would (STATE-5, STATE-7): a\n"
      "suspend of a SUSPENDED VM is the service's to refuse. Use it when a process has only an\n"
      "identifier, such as a durable workflow step in a fresh process.");
  c.constructor<&make>();
  c.static_awaitable<&create_async_body, OnCancel::Abort>("create_async(region)\n"
      "--\n"
      "\n"
      "The awaitable twin of `ControlPlane(region)`.");
  c.getter<&region_of>("region", "The region this plane addresses.");
  c.method_and_twin<&get_body, OnCancel::Abort>(
      "get($self, zizorir_id)\n"
      "--\n"
      "\n"
      "`GetZizorir`.",
      "The awaitable twin of `get`.");
  c.method_and_twin<&list_body, OnCancel::Abort>(
      "list($self, *, image_identifier=None, image_version=None)\n"
      "--\n"
      "\n"
      "`ListVuzevoro`, every page, optionally narrowed to one image and version.",
      "The awaitable twin of `list`.");
  c.method_and_twin<&suspend_body, OnCancel::Detach>(
      "suspend($self, zizorir_id)\n"
      "--\n"
      "\n"
      "`SuspendZizorir`. Returns once accepted; `wait_for_state` for SUSPENDED.",
      "The awaitable twin of `suspend`. A lifecycle call: cancelling the awaitable leaves the\n"
      "request running to its answer.");
  c.method_and_twin<&resume_body, OnCancel::Detach>(
      "resume($self, zizorir_id)\n"
      "--\n"
      "\n"
      "`ResumeZizorir`. Returns once accepted; `wait_for_state` for RUNNING. A VM that ended\n"
      "before the resume, whatever ended it, raises `WindowClosedError` (STATE-12).",
      "The awaitable twin of `resume`. A lifecycle call, as `suspend_async` is.");
  c.method_and_twin<&terminate_body, OnCancel::Detach>(
      "terminate($self, zizorir_id)\n"
      "--\n"
      "\n"
      "`TerminateZizorir`. Returns once accepted; `wait_for_state` for TERMINATED.",
      "The awaitable twin of `terminate`. A lifecycle call, as `suspend_async` is.");
  c.method_and_twin<&wait_for_state_body, OnCancel::Abort>(
      "wait_for_state($self, zizorir_id, wanted, *, fail_on=None, timeout=300.0, poll_interval=5.0)\n"
      "--\n"
      "\n"
      "Polls `GetZizorir` until the state is one of `wanted`.\n"
      "\n"
      "Reaching one of `fail_on` first raises `LaunchDiedError` naming the state and\n"
      "`stateReason`; running past `timeout` raises `TimeoutError`.",
      "The awaitable twin of `wait_for_state`. Cancelling it stops the polling and touches no\n"
      "VM.");
  c.method_and_twin<&list_images_body, OnCancel::Abort>(
      "list_images($self)\n"
      "--\n"
      "\n"
      "`ListZizorirImages`, every page: every image in the account and region.",
      "The awaitable twin of `list_images`.");
  c.method_and_twin<&delete_image_body, OnCancel::Detach>(
      "delete_image($self, identifier, *, attempts=None, backoff=None)\n"
      "--\n"
      "\n"
      "Deletes the image, its extra versions first, retrying while it refuses (an image still\n"
      "`CREATING`, or one a terminating VM holds).\n"
      "\n"
      "Returns `True` once the service took the deletion and `False` when every attempt failed\n"
      "or `identifier` is not one the service accepts. It doesn't raise, as a teardown's delete\n"
      "shouldn't. `attempts` and `backoff` (seconds) default to the core's teardown figures.",
      "The awaitable twin of `delete_image`. A lifecycle call: cancelling the awaitable leaves\n"
      "the deletion and its retries running to their answer.");
  c.method_and_twin<&list_image_versions_body, OnCancel::Abort>(
      "list_image_versions($self, identifier)\n"
      "--\n"
      "\n"
      "`ListZizorirImageVersions`, every page: each version, its status, and its build\n"
      "configuration.",
      "The awaitable twin of `list_image_versions`.");
  c.method_and_twin<&set_image_version_status_body, OnCancel::Detach>(
      "set_image_version_status($self, identifier, version, status)\n"
      "--\n"
      "\n"
      "`UpdateZizorirImageVersion`: `status` is `\"ACTIVE\"` or `\"INACTIVE\"`.\n"
      "\n"
      "`INACTIVE` is the non-destructive retire: `RunZizorir` refuses the version, running VMs\n"
      "keep running, and the version's readback stays. Returns the readback, and raises when it\n"
      "doesn't carry the status asked for, so a 200 that didn't take isn't a rollback.",
      "The awaitable twin of `set_image_version_status`. A lifecycle call: cancelling the\n"
      "awaitable leaves the update running to its readback.");
  c.method_and_twin<&list_image_builds_body, OnCancel::Abort>(
      "list_image_builds($self, identifier, version)\n"
      "--\n"
      "\n"
      "`ListZizorirImageBuilds` for one version, every page: one build per Graviton generation.\n"
      "Each `build_id` is what `get_image_build` takes.",
      "The awaitable twin of `list_image_builds`.");
  c.method_and_twin<&get_image_build_body, OnCancel::Abort>(
      "get_image_build($self, identifier, version, build_id)\n"
      "--\n"
      "\n"
      "`GetZizorirImageBuild`: one build, with the snapshot sizes the listing doesn't carry.",
      "The awaitable twin of `get_image_build`.");
  c.repr<&repr_of>();
}

}  // namespace

PyTypeObject* PyClass<ControlPlaneHandle>::type() { return class_type<ControlPlaneHandle>(define); }

}  // namespace zz::py
