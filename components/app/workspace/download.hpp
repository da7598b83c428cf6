// Directory download: the daemon packs a VM directory, and only the regular files the caller's
// globs select are written under the local directory. The archive describes the VM's file system,
// where untrusted work runs, so nothing in it is trusted (see the walker's extraction).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/workspace_port.hpp"

namespace zz::workspace {

// The written files in archive order. The extraction runs on the blocking pool.
boost::asio::awaitable<Result<std::vector<WrittenFile>>> download_workspace_dir(
    session::DaemonSession session, std::shared_ptr<const WorkspaceWalker> walker, std::string remote,
    std::filesystem::path local_dir, std::vector<std::string> globs);

}  // namespace zz::workspace
