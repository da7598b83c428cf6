#include "components/app/images/artifact.hpp"

#include <span>
#include <vector>

#include "components/app/images/stanza.hpp"
#include "components/app/provision/daemon_binary.hpp"
#include "platform/archive/zip_writer.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {

Result<std::string> build_artifact_zip(std::string_view binary, std::string_view dockerfile,
                                       const std::optional<ProjectFiles>& project_files,
                                       std::optional<BuildContext> context, unsigned threads) {
  using codec::cat;
  if (auto s = provision::check_daemon_binary(
          std::span(reinterpret_cast<const unsigned char*>(binary.data()), binary.size()));
      !s) {
    return fail(std::move(s).error());
  }
  if (project_files && context) {
    const EcosystemFiles f = ecosystem_files(project_files->ecosystem);
    for (const ContextEntry& e : context->entries) {
      if (e.name == f.manifest || e.name == f.lockfile) {
        return fail(invalid_arg_error(cat("the build context has ", codec::quote(e.name),
                                          " at its root, which the project files already carry;              drop "
                                          "one of the two.")));
      }
    }
  }
  std::vector<archive::ZipEntry> entries;
  entries.reserve(4 + (context ? context->entries.size() : 0));
  entries.push_back({"Dockerfile", std::string(dockerfile), 0644});
  entries.push_back({"ridivo", std::string(binary), 0755});
  if (project_files) {
    const EcosystemFiles f = ecosystem_files(project_files->ecosystem);
    entries.push_back({std::string(f.manifest), project_files->manifest, 0644});
    entries.push_back({std::string(f.lockfile), project_files->lockfile, 0644});
  }
  if (context) {
    for (ContextEntry& e : context->entries) entries.push_back({std::move(e.name), std::move(e.data), e.mode});
    context.reset();
  }
  auto zip = archive::write_zip(std::move(entries), {.threads = threads});
  if (!zip) {
    archive::ZipFailure& f = zip.error();
    if (f.entry) return fail(ErrorKind::Unexpected, cat("could not add ", *f.entry, " to the build artifact: ", f.description));
    return fail(ErrorKind::Unexpected, cat("could not finish the build artifact: ", f.description));
  }
  return std::move(*zip);
}

Result<std::string> build_artifact_for_request(std::uint16_t port, const ImageBuildRequest& request) {
  return build_artifact_zip(request.binary, request_dockerfile(port, request), request.project_files, std::nullopt);
}

}  // namespace zz::images
