#include "components/app/workspace/download.hpp"

#include <utility>

#include "components/app/session/files.hpp"
#include "platform/runtime/spawn_blocking.hpp"

namespace zz::workspace {
namespace asio = boost::asio;

asio::awaitable<Result<std::vector<WrittenFile>>> download_workspace_dir(session::DaemonSession session,
                                                                         std::shared_ptr<const WorkspaceWalker> walker,
                                                                         std::string remote,
                                                                         std::filesystem::path local_dir,
                                                                         std::vector<std::string> globs) {
  auto fetching = session::download_tar(std::move(session), std::move(remote));
  ZZ_CO_ASSIGN(auto archive, co_await std::move(fetching));
  auto shared = std::make_shared<const std::string>(std::move(archive));
  StopWhenGone guard;
  auto extracting = rt::spawn_blocking<Expected<std::vector<WrittenFile>, WorkspaceError>>(
      [walker, shared, globs = std::move(globs), local_dir = std::move(local_dir), stop = guard.stop] {
        return walker->extract_returned_archive(*shared, globs, local_dir, stop);
      });
  Expected<std::vector<WrittenFile>, WorkspaceError> written = co_await std::move(extracting);
  if (!written) co_return fail(error_from_workspace(std::move(written).error()));
  co_return std::move(*written);
}

}  // namespace zz::workspace
