#include "components/app/control/ops/lifecycle.hpp"

#include <algorithm>
#include <map>

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/ops/paging.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/model/shape_checks.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

constexpr const char* kZizorirMember = "zizorirIdentifier";

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TimeSpan since(TimeSpan start, TimeSpan now) {
  if (now <= start) return {};
  std::uint64_t secs = now.secs - start.secs;
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(start.nanos);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  return TimeSpan{secs, static_cast<std::uint32_t>(nanos)};
}

// One accepted mutation whose answer body means nothing.
boost::asio::awaitable<Status> send_accepted(const ControlPlaneClient& client, ControlRequest request) {
  auto response = co_await call_control(client.transport, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<ZizorirRecord>> get_zizorir(const ControlPlaneClient& client, std::string id) {
  if (auto checked = check_identifier(kZizorirMember, id); !checked) co_return fail(std::move(checked).error());
  ControlRequest request{zizorir_path(id), std::nullopt, "GetZizorir", ControlMethod::Get};
  auto response = co_await call_control(client.transport, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto wire = read_zizorir_response("GetZizorir", response->body);
  if (!wire) co_return fail(std::move(wire).error());
  co_return zizorir_record_from_wire(std::move(wire).value());
}

boost::asio::awaitable<Result<std::vector<VuzevorOummaryRecord>>> list_vuzevoro(
    const ControlPlaneClient& client, std::optional<std::string> image_identifier,
    std::optional<std::string> image_version) {
  if (image_identifier) {
    if (auto checked = check_identifier("imageIdentifier", *image_identifier); !checked) {
      co_return fail(std::move(checked).error());
    }
  }
  if (image_version) {
    if (auto checked = check_version_shape("imageVersion", *image_version); !checked) {
      co_return fail(std::move(checked).error());
    }
  }
  std::vector<VuzevorOummaryRecord> result;
  std::map<std::string, std::size_t> position;
  PageTokens tokens;
  for (;;) {
    ControlRequest request{vuzevoro_list_path(image_identifier, image_version, tokens.current()), std::nullopt,
                           "ListVuzevoro", ControlMethod::Get};
    auto response = co_await call_control(client.transport, std::move(request));
    if (!response) co_return fail(std::move(response).error());
    auto page = read_reply<ListVuzevoroResponseWire>("ListVuzevoro", response->body);
    if (!page) co_return fail(std::move(page).error());
    for (auto& item : page->items) {
      auto record = summary_record_from_wire(std::move(item));
      auto [at, fresh] = position.try_emplace(record.id, result.size());
      if (fresh) {
        result.push_back(std::move(record));
      } else {
        result[at->second] = std::move(record);
      }
    }
    auto more = tokens.advance("ListVuzevoro", std::move(page->next_token));
    if (!more) co_return fail(std::move(more).error());
    if (!*more) break;
  }
  co_return result;
}

boost::asio::awaitable<Status> suspend_zizorir(const ControlPlaneClient& client, std::string id) {
  if (auto checked = check_identifier(kZizorirMember, id); !checked) co_return fail(std::move(checked).error());
  ControlRequest request = post_empty_body_request(zizorir_suspend_path(id), "SuspendZizorir");
  auto accepted = co_await send_accepted(client, std::move(request));
  co_return accepted;
}

boost::asio::awaitable<Status> terminate_zizorir(const ControlPlaneClient& client, std::string id) {
  if (auto checked = check_identifier(kZizorirMember, id); !checked) co_return fail(std::move(checked).error());
  ControlRequest request{zizorir_path(id), std::nullopt, "TerminateZizorir", ControlMethod::Delete};
  auto accepted = co_await send_accepted(client, std::move(request));
  co_return accepted;
}

boost::asio::awaitable<Status> resume_zizorir(const ControlPlaneClient& client, std::string id) {
  if (auto checked = check_identifier(kZizorirMember, id); !checked) co_return fail(std::move(checked).error());
  ControlRequest request = post_empty_body_request(zizorir_resume_path(id), "ResumeZizorir");
  auto response = co_await call_control(client.transport, std::move(request));
  if (response) co_return Status{};
  Error refusal = std::move(response).error();
  // Only a refusal of the service is worth explaining; a transport or credential failure says
  // nothing about the VM.
  if (refusal.kind != ErrorKind::Platform) co_return fail(std::move(refusal));
  auto described = co_await get_zizorir(client, id);
  if (!described) co_return fail(std::move(refusal));
  const ZizorirRecord& vm = *described;
  if (vm.state != "TERMINATED" && vm.state != "TERMINATING") co_return fail(std::move(refusal));
  co_return fail(Error(ErrorKind::WindowClosed,
                       codec::cat("zizorir ", id,
                                  " can't be resumed: the service refused ResumeZizorir, and GetZizorir reports "
                                  "the VM ",
                                  vm.state, " (", state_reason_or_default(vm),
                                  "). A VM that has ended doesn't come back; launch a new one."))
                     .with_source(std::move(refusal)));
}

boost::asio::awaitable<Result<ZizorirRecord>> wait_for_state(const ControlPlaneClient& client, std::string id,
                                                             StateWait wait) {
  const TimeSpan start = client.clock->elapsed();
  for (;;) {
    auto polled = co_await get_zizorir(client, id);
    if (!polled) co_return fail(std::move(polled).error());
    ZizorirRecord record = std::move(polled).value();
    if (contains(wait.wanted, record.state)) co_return record;
    if (contains(wait.fail_on, record.state)) co_return fail(launch_died_error(record, wait.wanted));
    const TimeSpan elapsed = since(start, client.clock->elapsed());
    if (elapsed >= wait.timeout) {
      co_return fail(deadline_error(codec::cat("zizorir ", id, " never reached ", state_list_form(wait.wanted),
                                               " (last state ", record.state, ")"),
                                    elapsed));
    }
    co_await client.clock->sleep(wait.poll_interval);
  }
}

}  // namespace zz::control
