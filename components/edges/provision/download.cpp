/*
 * Downloads one release file with a size cap, and optionally runs that download on its own thread
 * so it can be interrupted. `fetch_release_file` is a coroutine that builds a client with any
 * proxy from the environment, follows redirects, adds API headers and the token only for API URLs,
 * rejects non-2xx statuses, and reads the body in growing steps up to the cap.
 * `spawn_download_thread` runs it on a private single-threaded io_context on a worker thread. It
 * waits on the `Handover` condition variable, checks the interruption at each wait period, and
 * stops the io_context when one is requested. The worker stores its answer under the mutex, and
 * the caller reads it only after joining the thread.
 */
#include "components/edges/provision/download.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "components/core/prelude/release_port.hpp"
#include "platform/base/forced_unwind.hpp"
#include "platform/base/panic.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/redirects.hpp"

namespace zz::edges {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;  // the first step when no length is declared

FetchFailure failure(std::string message, std::optional<std::uint16_t> status = std::nullopt) {
  return {std::move(message), status};
}

// The URL must start with `kGithubApiBase` and continue with '/'. So the bare base, or a host that
// merely begins with it, gets neither the API headers nor the token.
bool is_api_url(std::string_view url) {
  return url.size() > kGithubApiBase.size() && url.substr(0, kGithubApiBase.size()) == kGithubApiBase &&
         url[kGithubApiBase.size()] == '/';
}

std::string over_cap(const std::string& url, std::uint64_t cap) {
  return codec::cat("GET ", url, ": the body is over ", cap, " bytes");
}

}  // namespace

asio::awaitable<DownloadResult> fetch_release_file(std::string url, std::optional<std::string> token, std::uint64_t cap) {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.request_timeout = std::chrono::seconds(300);
  auto proxy = net::https_proxy_from_environment();
  if (!proxy) co_return unexpected(failure(codec::cat("could not build an HTTP client: ", proxy.error().text)));
  options.proxy = std::move(proxy).value();
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, std::move(options));
  if (!client) co_return unexpected(failure(codec::cat("could not build an HTTP client: ", client.error().text)));

  net::HttpRequest request;
  request.url = url;
  request.headers.add("User-Agent", kDownloadUserAgent);
  if (is_api_url(url)) {
    request.headers.add("Accept", "application/vnd.github+json");
    request.headers.add("X-GitHub-Api-Version", "2022-11-28");
    if (token) request.headers.add("Authorization", codec::cat("Bearer ", *token));
  }
  auto sent = co_await net::send_following_redirects(*client, std::move(request), net::RedirectPolicy{});
  if (!sent) co_return unexpected(failure(codec::cat("GET ", url, ": ", sent.error().text)));
  net::HttpResponse response = std::move(sent).value();
  const auto status = static_cast<std::uint16_t>(response.status());
  // Any status outside 200-299 fails and carries the status code.
  if (status < 200 || status > 299) co_return unexpected(failure(codec::cat("GET ", url, ": HTTP ", status), status));
  const auto declared = response.content_length();
  // A declared length over the cap is refused before any of the body is read.
  if (declared && *declared > cap) co_return unexpected(failure(over_cap(url, cap), status));

  // The buffer grows in steps and is cut to what arrived at the end, so that bytes are zeroed once.
  std::string body(static_cast<std::size_t>(std::min<std::uint64_t>(declared.value_or(kReadChunk), cap) + 1), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == body.size()) {
      // One byte past the cap is enough to know the body is over it.
      body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, 2 * body.size())));
    }
    auto n = co_await response.read_some(asio::buffer(body.data() + filled, body.size() - filled));
    if (!n) co_return unexpected(failure(codec::cat("GET ", url, ": ", n.error().text), status));
    filled += *n;
    // This can only happen once the buffer is cap+1 bytes and completely full.
    if (filled > cap) co_return unexpected(failure(over_cap(url, cap), status));
    // A zero-length read marks the end of the body.
    if (*n == 0) break;
  }
  body.resize(filled);
  co_return body;
}

namespace {

// What the download thread hands its caller.
struct Handover {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  // The mutex guards `ended` and `answer`, and `ended_cv` wakes the waiting caller.
  std::optional<DownloadResult> answer;  // none: the download panicked, or was stopped
};

// The download thread's body: runs the GET on `io` to its end, or until the io_context is stopped.
void run_download(asio::io_context& io, const std::string& url, const std::optional<std::string>& token,
                  std::uint64_t cap, Handover& handover) {
  std::optional<DownloadResult> answer;
  try {
    // `io.run` returns once the coroutine finishes or the io_context is stopped.
    auto done = asio::co_spawn(io, fetch_release_file(url, token, cap), asio::use_future);
    io.run();
    // If the coroutine was stopped before it finished, the future is not ready and the answer
    // stays empty. If the coroutine threw, `get` rethrows, the catch below handles it, and the
    // answer stays empty.
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) answer.emplace(done.get());
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended: let it go
  }
  // `ended` is set under the mutex before the notify, so the waiter's predicate cannot miss it.
  std::lock_guard lock(handover.mutex);
  handover.answer = std::move(answer);
  handover.ended = true;
  handover.ended_cv.notify_all();
}

}  // namespace

DownloadResult spawn_download_thread(const std::string& url, const std::optional<std::string>& token,
                                     std::uint64_t cap, const rt::Interruption* interruption) {
  const auto interrupted = [&] { return unexpected(failure(codec::cat("GET ", url, ": interrupted"))); };
  // An interruption already requested fails before any thread or runtime is created.
  if (interruption && interruption->requested()) return interrupted();
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::system_error& e) {
    return unexpected(failure(codec::cat("could not start a runtime for the download: ", e.code().message())));
  }
  Handover handover;
  std::thread worker;
  try {
    // The thread uses `runtime`, `handover`, `url` and `token` by reference. All of them live
    // until the `join` below.
    worker = std::thread([&] { run_download(*runtime, url, token, cap, handover); });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
  bool stopped = false;
  {
    std::unique_lock lock(handover.mutex);
    const auto ended = [&] { return handover.ended; };
    if (!interruption) {
      handover.ended_cv.wait(lock, ended);
    } else {
      // `wait_for` returns false only when the period passed without `ended` being set. The lock
      // is released while the interruption is checked and the io_context is stopped.
      while (!handover.ended_cv.wait_for(lock, interruption->every, ended)) {
        lock.unlock();
        stopped = interruption->requested();
        // The download is dropped where it stands: its sockets close with the io_context.
        if (stopped) runtime->stop();
        lock.lock();
        if (stopped) break;
      }
    }
  }
  // The caller always joins before reading `handover`, so the worker's last write has finished.
  worker.join();
  // A stop takes precedence over any answer the worker managed to store.
  if (stopped) return interrupted();
  // An empty answer with no stop means the coroutine threw.
  if (!handover.answer) return unexpected(failure("the download thread panicked"));
  return std::move(*handover.answer);
}

}  // namespace zz::edges
