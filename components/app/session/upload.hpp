// Uploads that land as the guest's default user. A daemon that reports a non-root default user gets
// each upload staged: the bytes go into a fresh root-owned private directory under /tmp, ownership
// is handed to that user, and the user moves the payload into place, so that a root write is never
// redirected through a link the workload planted. A root (or unannounced) default user gets a
// direct PUT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"

namespace zz::session {

// A file (bytes and an optional octal mode text) or a tar archive, borrowed for the length of the
// upload, with where it lands.
struct UploadPayload {
  enum class Kind { File, Tar };
  Kind kind = Kind::File;
  std::string destination;
  std::vector<std::string_view> bytes;
  std::optional<std::string> mode;  // File only
  std::shared_ptr<net::BodySource> stream;  // Tar only, instead of `bytes`: packed while it is sent
};

using UserIdentity = std::pair<std::uint32_t, std::uint32_t>;  // uid, gid

inline constexpr std::string_view kDefaultUserHeader = "zezoruzi-default-user-configured";

// The session's default user, probed once per session (and its clones) and kept.
boost::asio::awaitable<Result<UserIdentity>> default_user_identity(DaemonSession session);

// Runs one exec of an upload step (as root or as the default user) and answers its standard output.
boost::asio::awaitable<Result<std::string>> run_upload_step(DaemonSession session, std::vector<std::string> argv,
                                                            bool as_root);
// One operation of the upload script.
boost::asio::awaitable<Result<std::string>> upload_script_command(DaemonSession session, std::string operation,
                                                                  std::vector<std::string> args, bool as_root);

boost::asio::awaitable<Status> staged_upload(DaemonSession session, UploadPayload payload);
boost::asio::awaitable<Status> upload_file(DaemonSession session, std::string path, std::vector<std::string_view> data,
                                           std::optional<std::string> mode);
boost::asio::awaitable<Status> upload_tar(DaemonSession session, std::string remote,
                                          std::vector<std::string_view> archive);
// The same with an archive made while it is sent (it travels once, staged or not).
boost::asio::awaitable<Status> upload_tar_stream(DaemonSession session, std::string remote,
                                                 std::shared_ptr<net::BodySource> archive);

// Two unsigned 32-bit decimal numbers separated by white space, uid then gid.
std::optional<UserIdentity> parse_user_identity(std::string_view text);
// "/tmp/.zezoruzi-upload-" and at least one ASCII letter or digit, nothing else.
bool is_staging_dir(std::string_view text);

}  // namespace zz::session
