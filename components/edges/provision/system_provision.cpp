/*
 * Binds each call of the provisioning port to its system counterpart. The environment, path checks
 * and state directory come from the adapters, and whole-file reads go through fd. The cache is a
 * directory cache, and release sources are GitHub or a local directory. The GitHub source receives
 * the interruption pointer given at construction.
 */
#include "components/edges/provision/system_provision.hpp"

#include <fcntl.h>

#include "components/edges/adapters/environment.hpp"
#include "components/edges/provision/dir_cache.hpp"
#include "components/edges/provision/fd.hpp"
#include "components/edges/provision/github_release.hpp"
#include "components/edges/provision/local_release_dir.hpp"
#include "platform/sigstore/verify.hpp"

namespace zz::edges {

std::optional<std::string> SystemProvision::env(std::string_view name) { return adapters::read_env_var(name); }

bool SystemProvision::exists(const std::filesystem::path& path) { return adapters::path_exists(path); }

Expected<std::string, std::string> SystemProvision::read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(os_error());
  // UINT64_MAX acts as no cap, so the file is read to its end.
  return read_up_to(fd.get(), UINT64_MAX);
}

Result<std::filesystem::path> SystemProvision::state_dir() { return adapters::resolve_state_dir(); }

std::unique_ptr<RidivoCache> SystemProvision::cache(const std::filesystem::path& state_dir, std::string_view version,
                                                    BytesAllocator allocate) {
  return std::make_unique<DirRidivoCache>(state_dir, std::string(version), std::move(allocate));
}

std::unique_ptr<ReleaseSource> SystemProvision::github(std::optional<std::string> token) {
  // Only the GitHub source is handed the interruption; the local-directory source is built without
  // it.
  return std::make_unique<GithubRelease>(std::move(token), interruption_);
}

std::unique_ptr<ReleaseSource> SystemProvision::release_dir(std::string dir) {
  return std::make_unique<LocalReleaseDir>(std::filesystem::path(std::move(dir)));
}

std::string_view SystemProvision::trusted_root() { return sigstore::embedded_public_good_root(); }

}  // namespace zz::edges
