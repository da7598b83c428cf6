/*
 * Uploads a file or tar archive so that it lands owned by the daemon's default user.
 * default_user_identity learns that user once per session, from the health probe's header and then
 * `id -u; id -g`, and caches it in the session's shared cell. staged_upload then either puts the
 * payload straight at its destination when the uid is 0, or runs the upload script's steps:
 * prepare as root, put the payload into the printed stage, hand off as root, and install as the
 * user. Each step is a one-shot exec with a fixed environment, cwd "/" and a timeout. A failed
 * staged upload triggers clean-up of the stage.
 */
#include "components/app/session/upload.hpp"

#include <charconv>
#include <map>

#include "components/app/session/exec.hpp"
#include "components/app/session/exec_calls.hpp"
#include "components/app/session/exec_id.hpp"
#include "components/app/session/files.hpp"
#include "components/app/session/request_road.hpp"
#include "components/app/session/upload_script.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::session {
namespace asio = boost::asio;

namespace {

// Only a directory named by this prefix and a non-empty run of ASCII letters and digits is
// accepted as a stage.
constexpr std::string_view kStagePrefix = "/tmp/.zezoruzi-upload-";
// The daemon stops a step after 60 s; the client waits up to 120 s for the step's record through
// run_command.
constexpr double kStepTimeoutSec = 60;
constexpr TimeSpan kStepWait = TimeSpan::from_secs(120);

// Nothing from a login shell's start-up files or the caller's environment reaches the steps.
std::map<std::string, std::string> step_env() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"ENV", ""},
          {"BASH_ENV", ""},
          {"CDPATH", ""},
          {"SHELLOPTS", ""},
          {"BASHOPTS", ""},
          {"GLOBIGNORE", ""}};
}

std::string decimal(std::uint32_t n) { return codec::cat(static_cast<std::uint64_t>(n)); }

// Takes the whole word as a base-ten uint32: "1000x" fails on the leftover byte, and "-1" or
// "4294967296" fail in from_chars.
std::optional<std::uint32_t> parse_u32(std::string_view word) {
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return out;
}

// A health answer without the default-user header yields uid and gid 0, which staged_upload treats
// as a direct put. With the header, `id` runs as the default user, because as_root is false.
asio::awaitable<Result<UserIdentity>> probe_identity(DaemonSession session) {
  auto asking = send_daemon_request(session, without_agent_token(daemon_request_new("GET", "/v1/health")));
  ZZ_CO_ASSIGN(DaemonResponse health, co_await std::move(asking));
  auto marker = health.headers.find(std::string(kDefaultUserHeader));
  if (marker == health.headers.end()) co_return UserIdentity{0, 0};
  if (marker->second != "1") co_return fail(ErrorKind::ExecFailed, "invalid default user capability marker");
  auto running = run_upload_step(session, {"/bin/sh", "-c", "id -u; id -g"}, false);
  ZZ_CO_ASSIGN(std::string out, co_await std::move(running));
  auto identity = parse_user_identity(out);
  if (!identity) co_return fail(ErrorKind::ExecFailed, "invalid default user identity");
  co_return *identity;
}

// A tar with a body source is streamed, a tar without one is sent from its bytes, and anything
// else is put as a file with its mode.
asio::awaitable<Status> put_payload(DaemonSession session, const UploadPayload& payload, std::string target) {
  if (payload.kind == UploadPayload::Kind::Tar && payload.stream) {
    auto putting = put_tar_stream(std::move(session), std::move(target), payload.stream);
    co_return co_await std::move(putting);
  }
  if (payload.kind == UploadPayload::Kind::Tar) {
    auto putting = put_tar(std::move(session), std::move(target), payload.bytes);
    co_return co_await std::move(putting);
  }
  auto putting = put_file(std::move(session), std::move(target), payload.bytes, payload.mode);
  co_return co_await std::move(putting);
}

// Steps 5 to 7 of a staged upload; `handed_on` tells the clean-up whose the stage is.
asio::awaitable<Status> stage_and_install(DaemonSession session, const UploadPayload& payload, const std::string& stage,
                                          UserIdentity who, bool& handed_on) {
  auto putting = put_payload(session, payload, stage + "/payload");
  ZZ_CO_CHECK(co_await std::move(putting));
  // Set once the payload is in the stage. From here on a failed upload skips the root-run private
  // clean-up.
  handed_on = true;
  // The ids go to the script in base ten, and this step alone runs as root.
  auto handing = upload_script_command(session, "handoff", {stage, decimal(who.first), decimal(who.second)}, true);
  ZZ_CO_CHECK(co_await std::move(handing));
  const char* install = payload.kind == UploadPayload::Kind::Tar ? "install-tar" : "install-file";
  auto installing = upload_script_command(session, install, {stage, payload.destination}, false);
  ZZ_CO_CHECK(co_await std::move(installing));
  co_return Status();
}

}  // namespace

// Splits on ASCII blanks and needs exactly two words: "1000\n1000\n" gives {1000, 1000}, while
// "1000" or "1000 1000 1000" give nothing.
std::optional<UserIdentity> parse_user_identity(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && codec::is_ascii_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !codec::is_ascii_space(text[end])) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  if (words.size() != 2) return std::nullopt;
  auto uid = parse_u32(words[0]);
  auto gid = parse_u32(words[1]);
  if (!uid || !gid) return std::nullopt;
  return UserIdentity{*uid, *gid};
}

bool is_staging_dir(std::string_view text) {
  // The bare prefix fails, and so does any suffix with a slash, a dot or another non-alphanumeric
  // byte.
  if (!text.starts_with(kStagePrefix) || text.size() == kStagePrefix.size()) return false;
  for (char c : text.substr(kStagePrefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Checked twice: once without waiting, then again under the async `filling` lock, so only one
// probe runs at a time and latecomers take its answer. A failed probe stores nothing, so the next
// call probes again.
asio::awaitable<Result<UserIdentity>> default_user_identity(DaemonSession session) {
  std::shared_ptr<DefaultUserCell> cell = session.default_user();
  {
    std::lock_guard lock(cell->mutex);
    if (cell->identity) co_return *cell->identity;
  }
  auto locking = cell->filling.lock();
  rt::AsyncMutex::Guard filling = co_await std::move(locking);
  {
    std::lock_guard lock(cell->mutex);
    if (cell->identity) co_return *cell->identity;  // filled while this one waited
  }
  auto probing = probe_identity(std::move(session));
  ZZ_CO_ASSIGN(UserIdentity identity, co_await std::move(probing));
  std::lock_guard lock(cell->mutex);
  cell->identity = identity;
  co_return identity;
}

asio::awaitable<Result<std::string>> run_upload_step(DaemonSession session, std::vector<std::string> argv,
                                                     bool as_root) {
  // Each step gets a new exec id from the session's clock.
  StartRequest request(new_exec_id(*session.clock()), std::move(argv));
  request.with_cwd("/").with_env(step_env());
  request.timeout_sec = kStepTimeoutSec;
  if (as_root) request.with_user(std::uint32_t{0});
  auto running = run_command(std::move(session), std::move(request), kStepWait);
  ZZ_CO_ASSIGN(PollResponse record, co_await std::move(running));
  // Only an outcome with exit code 0 that did not time out counts as success, and its stdout is
  // the result. A missing outcome quotes an empty stderr.
  if (record.outcome && record.outcome->exit_code == 0 && !record.outcome->timed_out) {
    co_return std::move(record.outcome->stdout_text);
  }
  std::string_view err = record.outcome ? codec::trim_blanks(record.outcome->stderr_text) : std::string_view();
  co_return fail(ErrorKind::ExecFailed, codec::cat("upload ownership handoff failed: ", err));
}

asio::awaitable<Result<std::string>> upload_script_command(DaemonSession session, std::string operation,
                                                           std::vector<std::string> args, bool as_root) {
  // The script is the `-c` text. The next argument becomes its $0 and the operation its $1, with
  // `args` after.
  std::vector<std::string> argv{"/bin/sh", "-c", std::string(kUploadScript), "zezoruzi-upload", std::move(operation)};
  for (std::string& a : args) argv.push_back(std::move(a));
  return run_upload_step(std::move(session), std::move(argv), as_root);
}

asio::awaitable<Status> staged_upload(DaemonSession session, UploadPayload payload) {
  auto identifying = default_user_identity(session);
  ZZ_CO_ASSIGN(UserIdentity who, co_await std::move(identifying));
  if (who.first == 0) {
    auto putting = put_payload(std::move(session), payload, payload.destination);
    co_return co_await std::move(putting);
  }
  const std::string& dest = payload.destination;
  // Rejects "/", relative paths such as "dir/x", and trailing slashes such as "/srv/dir/".
  if (!dest.starts_with('/') || dest == "/" || dest.ends_with('/')) {
    co_return fail(ErrorKind::InvalidArg, "a non-root upload needs an absolute path without a trailing slash");
  }
  auto preparing = upload_script_command(session, "prepare", {dest, decimal(who.first), decimal(who.second)}, true);
  ZZ_CO_ASSIGN(std::string printed, co_await std::move(preparing));
  // The prepare step prints the stage path; the surrounding blanks are trimmed before the name is
  // checked.
  const std::string stage(codec::trim_blanks(printed));
  if (!is_staging_dir(stage)) co_return fail(ErrorKind::ExecFailed, "invalid upload staging directory");
  bool handed_on = false;
  auto staging = stage_and_install(session, payload, stage, who, handed_on);
  Status landed = co_await std::move(staging);
  // A successful Status is returned at once, so the clean-ups below run only after a failure.
  if (landed) co_return landed;
  // The results of the clean-ups are dropped: the failure that made them is the answer.
  auto cleaning = upload_script_command(session, "cleanup", {stage}, false);
  Result<std::string> cleaned = co_await std::move(cleaning);
  // The stage is removed first as the default user. Only if that fails, and the payload never
  // reached the stage, is it removed as root.
  if (!cleaned && !handed_on) {
    auto privately = upload_script_command(session, "cleanup-private", {stage}, true);
    Result<std::string> dropped = co_await std::move(privately);
    (void)dropped;
  }
  co_return landed;
}

asio::awaitable<Status> upload_file(DaemonSession session, std::string path, std::vector<std::string_view> data,
                                    std::optional<std::string> mode) {
  // No body source is set, so put_payload sends the bytes as a file with `mode`.
  UploadPayload payload{UploadPayload::Kind::File, std::move(path), std::move(data), std::move(mode), nullptr};
  return staged_upload(std::move(session), std::move(payload));
}

asio::awaitable<Status> upload_tar(DaemonSession session, std::string remote, std::vector<std::string_view> archive) {
  UploadPayload payload{UploadPayload::Kind::Tar, std::move(remote), std::move(archive), std::nullopt, nullptr};
  return staged_upload(std::move(session), std::move(payload));
}

asio::awaitable<Status> upload_tar_stream(DaemonSession session, std::string remote,
                                          std::shared_ptr<net::BodySource> archive) {
  // The bytes stay empty, and the archive is read from `archive` as it is sent.
  UploadPayload payload{UploadPayload::Kind::Tar, std::move(remote), {}, std::nullopt, std::move(archive)};
  return staged_upload(std::move(session), std::move(payload));
}

}  // namespace zz::session
