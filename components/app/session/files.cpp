/*
 * Builds the daemon's file and tar request targets and sends them as GET or PUT transfers through
 * send_daemon_request. The path builders percent-encode every query value, and
 * guest_file_range_path checks the 1-based line bounds before it appends them. Each request is
 * made by transfer(), then finished by fetch_body or put_body, which attach any sink, stream or
 * source and unwrap the response. A send failure passes back unchanged through ZZ_CO_ASSIGN, and
 * put_body turns any successful answer into an empty Status.
 */
#include "components/app/session/files.hpp"

#include <utility>

#include "components/app/session/request_road.hpp"
#include "platform/codec/percent.hpp"
#include "platform/codec/text.hpp"

namespace zz::session {
namespace asio = boost::asio;

namespace {

// Every request in this file is built here, so each one carries the transfer flag.
DaemonRequest transfer(const char* method, std::string path) {
  DaemonRequest request = daemon_request_new(method, std::move(path));
  request.transfer = true;
  return request;
}

// Both the sink and the stream default to null, so a plain call gets the whole body as the answer
// string.
asio::awaitable<Result<std::string>> fetch_body(DaemonSession session, std::string path,
                                                std::shared_ptr<BodySink> sink = nullptr,
                                                std::shared_ptr<BodyStream> stream = nullptr) {
  DaemonRequest request = transfer("GET", std::move(path));
  request.body_sink = std::move(sink);
  request.body_stream = std::move(stream);
  auto sending = send_daemon_request(std::move(session), std::move(request));
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  co_return std::move(answer.body);
}

// The pieces of `body` are views moved into the request as they are, so the bytes they point at
// must outlive the awaited send. put_tar_stream passes no pieces and only a `source`.
asio::awaitable<Status> put_body(DaemonSession session, std::string path, const char* content_type,
                                 std::vector<std::string_view> body,
                                 std::shared_ptr<net::BodySource> source = nullptr) {
  DaemonRequest request = transfer("PUT", std::move(path));
  request.headers.emplace_back("content-type", content_type);
  request.borrowed_body = std::move(body);
  request.body_source = std::move(source);
  auto sending = send_daemon_request(std::move(session), std::move(request));
  // A failed send returns early through ZZ_CO_ASSIGN. Any answer that gets past it is success, and
  // its content is not looked at.
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  (void)answer;
  co_return Status();
}

}  // namespace

// For example, path "notes" with mode "644" gives "/v1/fs/file?path=notes&mode=644". With no mode,
// only the path query is present.
std::string fs_file_path(std::string_view path, std::optional<std::string_view> mode) {
  std::string out = codec::cat("/v1/fs/file?path=", codec::percent_encode(path));
  if (mode) out += codec::cat("&mode=", codec::percent_encode(*mode));
  return out;
}

std::string fs_tar_path(std::string_view path) { return codec::cat("/v1/fs/tar?path=", codec::percent_encode(path)); }

Result<std::string> guest_file_range_path(std::string_view path, std::optional<std::uint64_t> start,
                                          std::optional<std::uint64_t> end) {
  std::string out = fs_file_path(path);
  // With neither bound given, the plain file target goes out and the daemon sends the whole file.
  if (!start && !end) return out;
  const std::uint64_t first = start.value_or(1);
  if (first == 0) {
    return fail(ErrorKind::InvalidArg,
                "start_line is 1-based, so 0 is not a line. Line 1 is the first line; a caller working from 0-based "
                "offsets wants start_line=1.");
  }
  if (end && *end < first) {
    return fail(ErrorKind::InvalidArg,
                codec::cat("end_line ", *end, " is before start_line ", first,
                           ". Both bounds are 1-based and inclusive, so end_line must be at least start_line. An "
                           "end_line past the last line is fine and reads through EOF; this refusal is for an "
                           "inverted range, which no file can satisfy."));
  }
  if (start) out += codec::cat("&start_line=", *start);
  if (end) out += codec::cat("&end_line=", *end);
  return out;
}

// This is a plain function: the path target is built now, and the returned awaitable does the send
// when awaited.
asio::awaitable<Result<std::string>> get_file(DaemonSession session, std::string path) {
  return fetch_body(std::move(session), fs_file_path(path));
}

// read_file is get_file under another name; both send the same request.
asio::awaitable<Result<std::string>> read_file(DaemonSession session, std::string path) {
  return get_file(std::move(session), std::move(path));
}

// Deciding existence downloads the whole file body. Only a NotFound wire kind maps to false, and
// every other failure is passed through.
asio::awaitable<Result<bool>> file_exists(DaemonSession session, std::string path) {
  auto reading = get_file(std::move(session), std::move(path));
  Result<std::string> body = co_await std::move(reading);
  if (body) co_return true;
  if (body.error().wire_kind == WireKind::NotFound) co_return false;
  co_return fail(std::move(body).error());
}

// The range checks run before any request, so an inverted range or a zero start fails without
// contacting the daemon.
asio::awaitable<Result<std::string>> download_guest_file(DaemonSession session, std::string path,
                                                         std::optional<std::uint64_t> start,
                                                         std::optional<std::uint64_t> end,
                                                         std::shared_ptr<BodySink> sink) {
  ZZ_CO_ASSIGN(std::string target, guest_file_range_path(path, start, end));
  auto reading = fetch_body(std::move(session), std::move(target), std::move(sink));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<std::string>> download_tar(DaemonSession session, std::string remote,
                                                 std::shared_ptr<BodySink> sink) {
  return fetch_body(std::move(session), fs_tar_path(remote), std::move(sink));
}

// No sink is passed, only the stream, and whatever string fetch_body still returns is thrown away.
asio::awaitable<Status> download_tar_stream(DaemonSession session, std::string remote,
                                            std::shared_ptr<BodyStream> stream) {
  auto fetching = fetch_body(std::move(session), fs_tar_path(remote), nullptr, std::move(stream));
  ZZ_CO_ASSIGN(std::string rest, co_await std::move(fetching));
  (void)rest;  // a 2xx body went to the stream
  co_return Status();
}

// The view into `mode` is read only while fs_file_path builds the target, which happens before
// this function returns.
asio::awaitable<Status> put_file(DaemonSession session, std::string path, std::vector<std::string_view> data,
                                 std::optional<std::string> mode) {
  std::optional<std::string_view> shown;
  if (mode) shown = *mode;
  return put_body(std::move(session), fs_file_path(path, shown), "application/octet-stream", std::move(data));
}

asio::awaitable<Status> put_tar(DaemonSession session, std::string remote, std::vector<std::string_view> archive) {
  return put_body(std::move(session), fs_tar_path(remote), "application/x-tar", std::move(archive));
}

asio::awaitable<Status> put_tar_stream(DaemonSession session, std::string remote,
                                       std::shared_ptr<net::BodySource> archive) {
  // The piece list is empty, so the whole body comes from the source.
  return put_body(std::move(session), fs_tar_path(remote), "application/x-tar", {}, std::move(archive));
}

}  // namespace zz::session
