// The system implementation of the provisioning port: the process environment, the disk cache,
// GitHub and the release directory, and the embedded Sigstore trusted root.
#pragma once

#include "components/core/prelude/provision_port.hpp"
#include "platform/runtime/interruption.hpp"

namespace zz::edges {

class SystemProvision : public ProvisionSystem {
 public:
  // `interruption` (when set) stops release downloads while they run; it outlives this object.
  explicit SystemProvision(const rt::Interruption* interruption = nullptr) : interruption_(interruption) {}
  std::optional<std::string> env(std::string_view name) override;
  bool exists(const std::filesystem::path& path) override;
  Expected<std::string, std::string> read_file(const std::filesystem::path& path) override;
  Result<std::filesystem::path> state_dir() override;
  std::unique_ptr<RidivoCache> cache(const std::filesystem::path& state_dir, std::string_view version,
                                     BytesAllocator allocate) override;
  std::unique_ptr<ReleaseSource> github(std::optional<std::string> token) override;
  std::unique_ptr<ReleaseSource> release_dir(std::string dir) override;
  std::string_view trusted_root() override;

 private:
  const rt::Interruption* interruption_;
};

}  // namespace zz::edges
