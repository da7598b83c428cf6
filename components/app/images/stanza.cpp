/*
 * Builds the Dockerfile text that installs the ridivo daemon. ridivo_stanza assembles the lines,
 * default_dockerfile prefixes the base's FROM, and request_dockerfile chooses between the caller's
 * own Dockerfile and that default. Each install_line ends with the command that
 * ecosystem_install_command returns for the same ecosystem.
 */
#include "components/app/images/stanza.hpp"

#include <vector>

#include "platform/codec/text.hpp"

namespace zz::images {
namespace {

std::string_view install_line(Ecosystem e) {
  switch (e) {
    case Ecosystem::Uv:
      return "RUN dnf -y --setopt=install_weak_deps=0 install python3.12 python3.12-pip && dnf clean all && pip3.12 "
             "install --no-cache-dir uv && uv sync --locked";
    case Ecosystem::Npm:
      return "RUN dnf -y --setopt=install_weak_deps=0 install nodejs22-npm && dnf clean all && npm ci";
    case Ecosystem::Cargo:
      // The empty src/main.rs gives cargo a target, so the dependencies can be fetched from the
      // manifest and lockfile alone before any source is copied in.
      return "RUN dnf -y --setopt=install_weak_deps=0 install cargo && dnf clean all && mkdir -p src && touch "
             "src/main.rs && cargo fetch --locked";
  }
  // Reached only for a value outside the enum's named members; the stanza then gets an empty line
  // there.
  return "";
}

}  // namespace

std::string_view ecosystem_install_command(Ecosystem e) {
  switch (e) {
    case Ecosystem::Uv: return "uv sync --locked";
    case Ecosystem::Npm: return "npm ci";
    case Ecosystem::Cargo: return "cargo fetch --locked";
  }
  return "";
}

std::string ridivo_stanza(std::uint16_t port, std::optional<std::string_view> workdir,
                          std::optional<Ecosystem> ecosystem) {
  using codec::cat;
  std::vector<std::string> lines{"COPY ridivo /ridivo", "RUN chmod 0755 /ridivo"};
  std::string_view dir = workdir.value_or("");
  // The layer's COPY and install run inside the working directory, so one is always set for it.
  if (dir.empty() && ecosystem) dir = kDefaultProjectDir;
  if (!dir.empty()) {
    lines.push_back(cat("RUN mkdir -p ", dir));
    lines.push_back(cat("WORKDIR ", dir));
  }
  if (ecosystem) {
    const EcosystemFiles f = ecosystem_files(*ecosystem);
    // Only the manifest and the lockfile are copied into the working directory, ahead of the
    // install that reads them.
    lines.push_back(cat("COPY ", f.manifest, " ", f.lockfile, " ./"));
    lines.emplace_back(install_line(*ecosystem));
  }
  lines.push_back(cat("ENV RIDIVO_PORT=", static_cast<unsigned>(port)));
  lines.emplace_back("ENV RIDIVO_LOG=info");
  lines.push_back(cat("EXPOSE ", static_cast<unsigned>(port)));
  // The empty ENTRYPOINT clears any entrypoint the base sets, so CMD alone decides the container's
  // process.
  lines.emplace_back("ENTRYPOINT []");
  lines.emplace_back("CMD [\"/ridivo\"]");
  // The trailing empty entry makes the joined text end with a newline.
  lines.emplace_back("");
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out.push_back('\n');
    out += lines[k];
  }
  return out;
}

std::string default_dockerfile(std::uint16_t port, std::optional<std::string_view> workdir, const BaseImage& base,
                               std::optional<Ecosystem> ecosystem) {
  return codec::cat("FROM ", base.docker_ref, "\n", ridivo_stanza(port, workdir, ecosystem));
}

std::string request_dockerfile(std::uint16_t port, const ImageBuildRequest& request) {
  if (request.dockerfile) return *request.dockerfile;
  std::optional<Ecosystem> ecosystem;
  if (request.project_files) ecosystem = request.project_files->ecosystem;
  // No workdir is passed, so a request with project files still gets kDefaultProjectDir from
  // ridivo_stanza.
  return default_dockerfile(port, std::nullopt, request.base_image, ecosystem);
}

}  // namespace zz::images
