// credential_process: the profile names a command whose standard output is a JSON credential
// document (Version 1).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/aws/providers.hpp"
#include "platform/aws/wire.hpp"
#include "platform/codec/text.hpp"

extern char** environ;

namespace zz::aws {
namespace asio = boost::asio;
namespace {

// Output beyond this size is refused; the check runs after each read, so at most one 4096-byte
// read past it is held.
constexpr std::size_t kOutputCap = 64 * 1024;

CredentialsError failed(std::string_view why) {
  return credentials_error(CredentialsErrorKind::Provider, codec::cat("the credential_process ", why));
}

// Owns a file descriptor until it is handed on.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership so the destructor leaves the descriptor to its new owner.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

asio::awaitable<CredentialsResult<Credentials>> run_credential_process(std::string command, SystemTime now) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the child apart from the dup2 onto standard output, so only
  // that copy holds the write end open in the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) co_return unexpected(failed(codec::cat("could not start: ", std::strerror(errno))));
  Fd read_end{pipe_fds[0]}, write_end{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command gets /dev/null as standard input, the pipe as standard output, and the parent's
  // standard error and environment.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) co_return unexpected(failed(codec::cat("could not start: ", std::strerror(spawned))));
  ::close(write_end.release());

  // Read the output without holding a thread; the child is reaped once its output has ended.
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, read_end.release());
  std::string output;
  char buf[4096];
  bool too_long = false;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    output.append(buf, n);
    if (output.size() > kOutputCap) {
      too_long = true;
      break;
    }
    // Any error, end of output included, ends the loop; bytes from that last read were already
    // appended.
    if (ec) break;
  }
  out.close();
  int status = 0;
  // Reaping after the reads keeps the child from lingering as a zombie; a wait interrupted by a
  // signal is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_long) co_return unexpected(failed("wrote more than 64 KiB"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    co_return unexpected(failed(codec::cat("exited with status ", code)));
  }
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  // Output that is not a JSON object passes on to credentials_from_json unchecked here; an object
  // needs Version to be the integer 1.
  if (doc.is_object()) {
    auto version = doc.find("Version");
    if (version == doc.end() || !version->is_number_integer() || version->get<long long>() != 1) {
      co_return unexpected(failed("answered a document whose Version is not 1"));
    }
  }
  auto credentials = detail::credentials_from_json(output, "the credential_process");
  if (!credentials) co_return unexpected(std::move(credentials).error());
  co_return detail::check_not_expired(std::move(*credentials), now, "the credential_process");
}

}  // namespace zz::aws
