// The daemon's two file resources, one file (/v1/fs/file) and one tree as a tar archive
// (/v1/fs/tar), read and written as they are. Every transfer is bounded by its progress, not by a
// whole deadline. Uploads borrow their bytes: the caller keeps them alive until the call ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"

namespace zz::session {

// "/v1/fs/file?path={}" with "&mode={}" when a mode is given; every value percent-encoded.
std::string fs_file_path(std::string_view path, std::optional<std::string_view> mode = std::nullopt);
// "/v1/fs/tar?path={}".
std::string fs_tar_path(std::string_view path);

boost::asio::awaitable<Result<std::string>> get_file(DaemonSession session, std::string path);
boost::asio::awaitable<Result<std::string>> read_file(DaemonSession session, std::string path);
// True when the file reads; false when the daemon answers NotFound; any other failure as it is.
boost::asio::awaitable<Result<bool>> file_exists(DaemonSession session, std::string path);
// The whole file, or lines `start` through `end` (1-based, inclusive, sliced by the daemon). A range
// no file can satisfy is refused before any request. With a sink, a body of declared length is
// written there and the answer is empty; only a body of undeclared length comes as the answer.
boost::asio::awaitable<Result<std::string>> download_guest_file(DaemonSession session, std::string path,
                                                                std::optional<std::uint64_t> start,
                                                                std::optional<std::uint64_t> end,
                                                                std::shared_ptr<BodySink> sink = nullptr);
// The archive, with a sink as download_guest_file takes it.
boost::asio::awaitable<Result<std::string>> download_tar(DaemonSession session, std::string remote,
                                                         std::shared_ptr<BodySink> sink = nullptr);

// The archive handed to `stream` piece by piece as it arrives.
boost::asio::awaitable<Status> download_tar_stream(DaemonSession session, std::string remote,
                                                   std::shared_ptr<BodyStream> stream);

// `data` and `archive` are pieces of one body, borrowed for the length of the call.
boost::asio::awaitable<Status> put_file(DaemonSession session, std::string path, std::vector<std::string_view> data,
                                        std::optional<std::string> mode);
boost::asio::awaitable<Status> put_tar(DaemonSession session, std::string remote, std::vector<std::string_view> archive);
// An archive packed while it is sent; it is pulled once.
boost::asio::awaitable<Status> put_tar_stream(DaemonSession session, std::string remote,
                                              std::shared_ptr<net::BodySource> archive);

// The checks of download_guest_file and the path it sends.
Result<std::string> guest_file_range_path(std::string_view path, std::optional<std::uint64_t> start,
                                          std::optional<std::uint64_t> end);

}  // namespace zz::session
