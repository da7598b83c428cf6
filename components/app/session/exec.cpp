/*
 * Starts a command in the guest and returns the ExecRef that later calls use to address it. When
 * poweroff on exit is asked for, start_exec first sends a health probe, and that probe must report
 * the capability header. It then records an interruption note, serializes the StartRequest with
 * start_body, POSTs it to the start path and decodes the StartResponse. exec_phase_name gives the
 * wire name of each phase. The ExecPhase decoder reverses it by trying every phase against that
 * same function, so encoder and decoder accept the same three names.
 */
#include "components/app/session/exec.hpp"

#include "components/app/session/daemon_answer.hpp"
#include "components/app/session/request_road.hpp"
#include "platform/codec/percent.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/block_on.hpp"

namespace zz::session {
namespace asio = boost::asio;
namespace {

// An absent principal is written as JSON null, a numeric id as a number and a name as a string.
void write_principal(json::Writer& w, const std::optional<Principal>& who) {
  if (!who) {
    w.null();
  } else if (const auto* id = std::get_if<std::uint32_t>(&*who)) {
    w.number(*id);
  } else {
    w.string(std::get<std::string>(*who));
  }
}

// Without a capable daemon the guest would keep running after the command.
asio::awaitable<Status> probe_poweroff(DaemonSession session) {
  // The probe goes without the agent token, and only a header of its answer is inspected, never
  // its body.
  DaemonRequest probe = without_agent_token(daemon_request_new("GET", "/v1/health"));
  auto sending = send_daemon_request(std::move(session), std::move(probe));
  Result<DaemonResponse> answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  auto found = answer->headers.find(std::string(kPoweroffCapabilityHeader));
  // A missing header, or any value other than exactly "1" such as "true", counts as no capability.
  if (found == answer->headers.end() || found->second != "1") {
    co_return fail(invalid_arg_error("poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT"));
  }
  co_return Status{};
}

}  // namespace

std::string_view exec_phase_name(ExecPhase phase) {
  switch (phase) {
    case ExecPhase::Running:
      return "running";
    case ExecPhase::Exited:
      return "exited";
    case ExecPhase::Acked:
      return "acked";
  }
  // Reached only for a value outside the three enumerators, which is then named "running".
  return "running";
}

std::string start_body(const StartRequest& r) {
  json::Writer w;
  w.begin_object();
  w.key("exec_id").string(r.exec_id);
  w.key("command").begin_array();
  for (const auto& arg : r.command) w.string(arg);
  w.end_array();
  w.key("shell");
  // A bool choice is written as a JSON boolean and a shell name as a string.
  if (const auto* flag = std::get_if<bool>(&r.shell)) {
    w.boolean(*flag);
  } else {
    w.string(std::get<std::string>(r.shell));
  }
  w.key("cwd").string_or_null(r.cwd);
  w.key("env").begin_object();
  for (const auto& [name, value] : r.env) w.key(name).string(value);
  w.end_object();
  w.key("user");
  write_principal(w, r.user);
  w.key("group");
  write_principal(w, r.group);
  w.key("timeout_sec");
  if (r.timeout_sec) {
    w.float_number(*r.timeout_sec);  // NaN and the infinities come out as null
  } else {
    w.null();
  }
  w.key("stdin").boolean(r.stdin_pipe);
  w.key("reap_group_on_exit").boolean(r.reap_group_on_exit);
  // Written only when true, so a start without poweroff never carries the key.
  if (r.poweroff_on_exit) w.key("poweroff_on_exit").boolean(true);
  w.key("inherit_image_env").boolean(r.inherit_image_env);
  w.end_object();
  return std::move(w).text();
}

std::string exec_path(std::string_view exec_id, std::string_view suffix) {
  // Encoding keeps the id within one path segment, so an id such as "a/b" cannot add a path level.
  return codec::cat("/v1/exec/", codec::percent_encode(exec_id), suffix);
}

asio::awaitable<Result<ExecRef>> start_exec(DaemonSession session, StartRequest request) {
  if (request.poweroff_on_exit) {
    // The probe runs before the start is sent, so a failed probe leaves no exec started.
    auto probing = probe_poweroff(session);
    ZZ_CO_CHECK(co_await std::move(probing));
  }
  // Copied because the id is needed for the note and as the fallback when the answer's id is
  // empty.
  std::string sent_id = request.exec_id;
  // From here on the exec may be running in the VM even if this call never hears so.
  auto noting = rt::note_if_interrupted(codec::cat("the exec ", codec::quote(sent_id),
                                                   " may have started, and then keeps running in the VM: Session.exec(",
                                                   codec::quote(sent_id), ") reaches it"));
  // Awaited before the POST, so an interruption during or after the send carries the id in its
  // note.
  co_await std::move(noting);
  DaemonRequest start = daemon_request_new("POST", std::string(kExecStartPath));
  start.headers.emplace_back("content-type", "application/json");
  start.body = start_body(request);
  auto sending = send_daemon_request(session, std::move(start));
  Result<DaemonResponse> answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  auto read = read_daemon_answer<StartResponse>(answer->body, "POST", kExecStartPath);
  if (!read) co_return fail(std::move(read).error());
  // An answer with an empty exec_id keeps the id that was sent.
  std::string id = read->exec_id.empty() ? std::move(sent_id) : std::move(read->exec_id);
  co_return ExecRef{std::move(id), std::move(session)};
}

}  // namespace zz::session

namespace zz::json {

Read<session::ExecPhase> Decoder<session::ExecPhase>::read(Cursor& c) {
  // A non-string value fails with a type error before anything is consumed as a string.
  if (ZZ_TRY(c.peek()) != Kind::String) return unexpected(c.invalid_type("an exec phase"));
  const std::string name = ZZ_TRY(c.read_string());
  for (auto phase : {session::ExecPhase::Running, session::ExecPhase::Exited, session::ExecPhase::Acked}) {
    if (session::exec_phase_name(phase) == name) return phase;
  }
  // Any other name, for example "killed", fails with a message listing the three accepted names.
  return unexpected(c.error(codec::cat("unknown variant `", name, "`, expected one of `running`, `exited`, `acked`")));
}

}  // namespace zz::json
