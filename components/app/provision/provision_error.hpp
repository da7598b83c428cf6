// The failure of provisioning: a message, hints and the kind it becomes, and the texts that several
// steps share (the filesystem hint, the step errors, the manual-download hint, the build command).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/provision_port.hpp"

namespace zz::provision {

// One command line that builds the daemon from source for the VMs' architecture.
inline constexpr std::string_view kSourceBuildCommand =
    "cargo build --release -p ridivo --target aarch64-unknown-linux-musl";

struct ProvisionError {
  std::string message;
  std::vector<std::string> hints;
  ErrorKind kind = ErrorKind::Precondition;
};

// The message followed, per hint, by a line feed, two spaces, "- " and the hint.
std::string with_hints(std::string_view message, const std::vector<std::string>& hints);
Error to_error(ProvisionError e);

const char* cache_step_name(CacheStep step);
// "could not {step} {path}: {reason}" with the filesystem hint.
ProvisionError step_error(const CacheFailure& failure);
ProvisionError step_error(CacheStep step, std::string path, std::string reason);

// How to fetch and verify the release by hand, then hand it over as a caller-supplied binary.
std::string manual_download_hint(std::string_view tag);

}  // namespace zz::provision
