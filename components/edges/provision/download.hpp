// One capped HTTPS GET of a release file, on a thread of its own with a private single-threaded
// runtime, so that the caller (possibly a thread of the shared runtime's blocking pool) just waits,
// or gives up waiting when it is interrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/base/expected.hpp"
#include "platform/runtime/interruption.hpp"

namespace zz::edges {

struct FetchFailure {
  std::string message;              // "GET {url}: ..." for every failure of the request itself
  std::optional<std::uint16_t> status;  // present when the server sent a status line
};

using DownloadResult = Expected<std::string, FetchFailure>;

// The user agent of release downloads (27 bytes).
inline constexpr const char* kDownloadUserAgent = "zezoruzi-provisioning/1.1.1";

// Blocks until the download thread has ended; its answer, or "the download thread panicked". With
// an interruption, the caller asks it while it waits: once it answers true (at once, if it already
// has), the download is dropped where it is and the answer is "GET {url}: interrupted".
DownloadResult spawn_download_thread(const std::string& url, const std::optional<std::string>& token,
                                     std::uint64_t cap, const rt::Interruption* interruption = nullptr);

// The GET itself: redirects followed over HTTPS only, GitHub API headers (and the token) only for
// the REST API, the body read whole under `cap`; a body shorter than announced fails.
boost::asio::awaitable<DownloadResult> fetch_release_file(std::string url, std::optional<std::string> token,
                                                          std::uint64_t cap);

}  // namespace zz::edges
