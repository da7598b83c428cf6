// The zip build artifact: "Dockerfile", "ridivo", the project's manifest and lockfile, then the build
// context's files, each deflated and dated 1980-01-01 so that equal inputs give equal bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/app/images/build_request.hpp"

namespace zz::images {

// Threads that compress an artifact: the machine's cores.
unsigned artifact_threads();

struct PackedArtifact {
  std::string zip;
  std::string context_digest;  // build_context_digest of the same inputs
};

// The archive and the context digest from one read of the context: each entry is hashed and
// compressed as it is read (or, when it holds its bytes, as it is reached) and then released, with
// a bounded amount read ahead, so the context is never held twice. `threads` change no byte.
Result<PackedArtifact> pack_artifact(std::string_view binary, std::string_view dockerfile,
                                     const std::optional<ProjectFiles>& project_files,
                                     std::optional<BuildContext> context, unsigned threads = artifact_threads());

// The artifact's own refusals, before anything is written: the daemon-binary check, then a context
// root file that collides with the project files.
Status check_artifact_inputs(std::string_view binary, const std::optional<ProjectFiles>& project_files,
                             const BuildContext* context);

// pack_artifact without those checks, for a caller that reports them in a later place. Fails with the
// refusal of a file that could not be read (as the context reports it), or kind Unexpected for the
// writer's own failures.
Result<PackedArtifact> pack_artifact_unchecked(std::string_view binary, std::string_view dockerfile,
                                               const std::optional<ProjectFiles>& project_files,
                                               std::optional<BuildContext> context,
                                               unsigned threads = artifact_threads());

// The archive's bytes alone.
Result<std::string> build_artifact_zip(std::string_view binary, std::string_view dockerfile,
                                       const std::optional<ProjectFiles>& project_files,
                                       std::optional<BuildContext> context, unsigned threads = artifact_threads());

// The artifact of a request: its Dockerfile (or the generated one for `port`), daemon and project
// files, no context.
Result<std::string> build_artifact_for_request(std::uint16_t port, const ImageBuildRequest& request);

}  // namespace zz::images
