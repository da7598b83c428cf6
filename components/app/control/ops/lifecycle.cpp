/*
 * Implements the VM lifecycle calls over the control-plane transport, plus the wait for a state.
 * Reads, runs and listings send one request, or fetch every page, and convert the wire reply into
 * records. Suspend and terminate only need the request accepted. After a service refusal, resume
 * reads the VM to tell whether it has ended. wait_for_state hands poll_state to poll_until and
 * shares two heap values with it across steps: the last state seen, for the timeout message, and
 * whether the one allowed resume was spent.
 */
#include "components/app/control/ops/lifecycle.hpp"

#include <algorithm>
#include <map>

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/operations.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/model/shape_checks.hpp"
#include "components/app/control/ops/paging.hpp"
#include "components/app/control/ops/poll.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

constexpr const char* kZizorirMember = "zizorirIdentifier";

// A linear search: the wanted and fail_on lists are searched on every poll.
bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One accepted mutation whose answer body means nothing.
boost::asio::awaitable<Status> send_accepted(SharedClient client, ControlRequest request) {
  // Any successful response is accepted whatever its body; only a failure is passed on.
  ZZ_CO_CHECK(co_await call_control(client->transport, std::move(request)));
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<ZizorirRecord>> get_zizorir(SharedClient client, std::string id) {
  ZZ_CO_CHECK(check_identifier(kZizorirMember, id));
  ControlRequest request = request_of(kGetZizorir, zizorir_path(id));
  ZZ_CO_ASSIGN(auto response, co_await call_control(client->transport, std::move(request)));
  ZZ_CO_ASSIGN(auto wire, read_zizorir_response(kGetZizorir.name, response.body));
  co_return zizorir_record_from_wire(std::move(wire));
}

boost::asio::awaitable<Result<ZizorirRecord>> run_zizorir(SharedClient client, std::string body,
                                                          std::string client_token,
                                                          std::uint32_t maximum_duration_seconds) {
  // The body arrives already written and is sent as is. The client token and duration are used
  // only to word the failure message.
  ControlRequest request = request_of(kRunZizorir, vuzevoro_path(), std::move(body));
  auto response = co_await call_control(client->transport, std::move(request));
  if (!response) {
    Error e = std::move(response).error();
    // Only a Retryable error gets the note, since the request may have reached the service before
    // the retries ran out. Any other kind is returned unchanged.
    if (e.kind == ErrorKind::Retryable)
      e.message = codec::cat(e.message, " RunZizorir may still have created a VM under client token ", client_token,
                             ", and such a VM bills until its maximum duration (", std::to_string(maximum_duration_seconds),
                             " s) unless it is terminated: retry with that client token to reach the same VM.");
    co_return fail(std::move(e));
  }
  ZZ_CO_ASSIGN(auto wire, read_zizorir_response(kRunZizorir.name, response->body));
  co_return zizorir_record_from_wire(std::move(wire));
}

boost::asio::awaitable<Result<std::vector<VuzevorOummaryRecord>>> list_vuzevoro(
    SharedClient client, std::optional<std::string> image_identifier,
    std::optional<std::string> image_version) {
  // Each filter is checked only when given; an absent filter is passed to the path builder as
  // none.
  if (image_identifier) ZZ_CO_CHECK(check_identifier("imageIdentifier", *image_identifier));
  if (image_version) ZZ_CO_CHECK(check_version_shape("imageVersion", *image_version));
  auto path_for = [image_identifier, image_version](std::optional<std::string_view> token) {
    return vuzevoro_list_path(image_identifier, image_version, token);
  };
  ZZ_CO_ASSIGN(auto items, co_await read_all_pages<ListVuzevoroResponseWire>(client, kListVuzevoro, path_for));
  // A VM listed twice (it moved between pages) keeps its first place and its last description.
  std::vector<VuzevorOummaryRecord> result;
  // Maps each id to its index in result. For example, pages yielding A, B, then A again give [A
  // (second copy), B]: the repeat overwrites index 0 in place.
  std::map<std::string, std::size_t> position;
  for (auto& item : items) {
    auto record = summary_record_from_wire(std::move(item));
    auto [at, fresh] = position.try_emplace(record.id, result.size());
    if (fresh) {
      result.push_back(std::move(record));
    } else {
      result[at->second] = std::move(record);
    }
  }
  co_return result;
}

boost::asio::awaitable<Status> suspend_zizorir(SharedClient client, std::string id) {
  ZZ_CO_CHECK(check_identifier(kZizorirMember, id));
  // Suspend and resume post an empty body to their own paths, while terminate uses the operation's
  // own request on the VM path.
  ControlRequest request = post_empty_body_request(zizorir_suspend_path(id), kSuspendZizorir.name);
  auto accepted = co_await send_accepted(client, std::move(request));
  co_return accepted;
}

boost::asio::awaitable<Status> terminate_zizorir(SharedClient client, std::string id) {
  ZZ_CO_CHECK(check_identifier(kZizorirMember, id));
  ControlRequest request = request_of(kTerminateZizorir, zizorir_path(id));
  auto accepted = co_await send_accepted(client, std::move(request));
  co_return accepted;
}

boost::asio::awaitable<Status> resume_zizorir(SharedClient client, std::string id) {
  ZZ_CO_CHECK(check_identifier(kZizorirMember, id));
  ControlRequest request = post_empty_body_request(zizorir_resume_path(id), kResumeZizorir.name);
  auto response = co_await call_control(client->transport, std::move(request));
  if (response) co_return Status{};
  Error refusal = std::move(response).error();
  // Only a refusal of the service is worth explaining; a transport or credential failure says
  // nothing about the VM.
  if (refusal.kind != ErrorKind::Platform) co_return fail(std::move(refusal));
  auto described = co_await get_zizorir(client, id);
  // If the describe itself fails, the original refusal is returned rather than the describe's
  // error.
  if (!described) co_return fail(std::move(refusal));
  const ZizorirRecord& vm = *described;
  // Only TERMINATED or TERMINATING turn the refusal into WindowClosed; any other state returns the
  // refusal unchanged.
  if (vm.state != "TERMINATED" && vm.state != "TERMINATING") co_return fail(std::move(refusal));
  co_return fail(Error(ErrorKind::WindowClosed,
                       codec::cat("zizorir ", id,
                                  " can't be resumed: the service refused ResumeZizorir, and GetZizorir reports "
                                  "the VM ",
                                  vm.state, " (", state_reason_or_default(vm),
                                  "). A VM that has ended doesn't come back; launch a new one."))
                     .with_source(std::move(refusal)));
}

namespace {

// One poll of a wait: the record when its state is wanted, a failed read, or the LaunchDied error
// of a fail_on state end the wait; otherwise the state is kept for the timeout's message.
boost::asio::awaitable<std::optional<Result<ZizorirRecord>>> poll_state(SharedClient client, std::string id,
                                                                        StateWait wait,
                                                                        std::shared_ptr<std::string> last_state,
                                                                        std::shared_ptr<bool> resumed) {
  // The loop repeats only after a successful resume, so a resumed VM is read again within the same
  // step, with no sleep in between.
  for (;;) {
    Result<ZizorirRecord> polled = co_await get_zizorir(client, id);
    // The wanted list is tested before fail_on, so a state in both lists ends the wait
    // successfully. A failed read also ends the wait at once, as an answer.
    if (!polled || contains(wait.wanted, polled->state)) co_return std::move(polled);
    if (contains(wait.fail_on, polled->state)) co_return fail(launch_died_error(*polled, wait.wanted));
    *last_state = polled->state;
    // The step gives no answer when the state is not SUSPENDED, when resuming is off, or when the
    // shared flag shows a resume was already spent in an earlier step.
    if (polled->state != "SUSPENDED" || !wait.resume_suspended_once || *resumed) co_return std::nullopt;
    Status resume = co_await resume_zizorir(client, id);
    // A failed resume ends the wait with its error, for example the WindowClosed for a VM that has
    // ended.
    if (!resume) co_return fail(std::move(resume).error());
    *resumed = true;
  }
}

}  // namespace

boost::asio::awaitable<Result<ZizorirRecord>> wait_for_state(SharedClient client, std::string id,
                                                             StateWait wait) {
  // Held in shared_ptrs because each step's coroutine gets copies of them. The state must persist
  // across steps and still be readable after poll_until returns.
  auto last_state = std::make_shared<std::string>();
  auto resumed = std::make_shared<bool>(false);
  std::function<boost::asio::awaitable<std::optional<Result<ZizorirRecord>>>()> step = [client, id, wait, last_state,
                                                                                         resumed] {
    return poll_state(client, id, wait, last_state, resumed);
  };
  // No attempt count is set, so only the timeout ends an unanswered wait. It is checked after each
  // step, so a slow poll can run past it.
  const PollLimit limit{.timeout = wait.timeout,
                        .interval = wait.poll_interval,
                        .fast_sleeps = wait.fast_sleeps,
                        .fast_interval = wait.fast_interval};
  PollEnd<Result<ZizorirRecord>> end = co_await poll_until(client->clock, limit, std::move(step));
  if (end.answer) co_return std::move(*end.answer);
  // Reaching here means every step returned none, and each such step stored its state first, so
  // last_state names the state from the final poll.
  co_return fail(deadline_error(
      codec::cat("zizorir ", id, " never reached ", state_list_form(wait.wanted), " (last state ", *last_state, ")"),
      end.elapsed));
}

}  // namespace zz::control
