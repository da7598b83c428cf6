/*
 * Sends GET /v1/procs through the request road, which adds the headers and the deadline and turns
 * a non-2xx status into an error. The body is then decoded as ProcsResponse and its groups are
 * answered as read.
 */
#include "components/app/session/procs.hpp"

#include "components/app/session/daemon_answer.hpp"
#include "components/app/session/request_road.hpp"

namespace zz::session {

boost::asio::awaitable<Result<std::vector<ProcGroup>>> list_procs(DaemonSession session) {
  auto sending = send_daemon_request(std::move(session), daemon_request_new("GET", std::string(kProcsPath)));
  Result<DaemonResponse> answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  auto read = read_daemon_answer<ProcsResponse>(answer->body, "GET", kProcsPath);
  if (!read) co_return fail(std::move(read).error());
  co_return std::move(read->procs);
}

}  // namespace zz::session
