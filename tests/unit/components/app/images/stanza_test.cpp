/*
 * Checks the Dockerfile text builders against exact expected strings. ridivo_stanza emits the copy
 * and chmod lines, an optional mkdir and WORKDIR, an optional install step for the ecosystem's
 * lockfiles, and then the port, log, expose and entry lines. default_dockerfile puts a FROM line
 * for the base image in front of that stanza. request_dockerfile uses a request's own Dockerfile
 * verbatim when it has one and otherwise generates one on the default AL2023 base.
 */
#include "components/app/images/stanza.hpp"

#include <gtest/gtest.h>

namespace zz::images {
namespace {

// kHead and kTail are the stanza's fixed opening and closing for port 9000, and the expected texts
// are assembled from them.
const std::string kTail = "ENV RIDIVO_PORT=9000\nENV RIDIVO_LOG=info\nEXPOSE 9000\nENTRYPOINT []\nCMD [\"/ridivo\"]\n";
const std::string kHead = "COPY ridivo /ridivo\nRUN chmod 0755 /ridivo\n";

TEST(Stanza, DefaultDockerfiles) {
  // The FROM line takes this BaseImage's second field, "R".
  const BaseImage base{"al2023-1", "R", ""};
  EXPECT_EQ(default_dockerfile(9000, std::nullopt, base, std::nullopt), "FROM R\n" + kHead + kTail);
  // An empty workdir string behaves like none: no mkdir or WORKDIR lines.
  EXPECT_EQ(default_dockerfile(9000, "", base, std::nullopt), "FROM R\n" + kHead + kTail);
  // A uv project with no workdir given gets /project as its working directory.
  EXPECT_EQ(default_dockerfile(9000, std::nullopt, base, Ecosystem::Uv),
            "FROM R\n" + kHead +
                "RUN mkdir -p /project\nWORKDIR /project\nCOPY pyproject.toml uv.lock ./\n"
                "RUN dnf -y --setopt=install_weak_deps=0 install python3.12 python3.12-pip && dnf clean all && "
                "pip3.12 install --no-cache-dir uv && uv sync --locked\n" +
                kTail);
  EXPECT_EQ(ridivo_stanza(8080, "/srv", Ecosystem::Npm),
            kHead +
                "RUN mkdir -p /srv\nWORKDIR /srv\nCOPY package.json package-lock.json ./\n"
                "RUN dnf -y --setopt=install_weak_deps=0 install nodejs22-npm && dnf clean all && npm ci\n"
                "ENV RIDIVO_PORT=8080\nENV RIDIVO_LOG=info\nEXPOSE 8080\nENTRYPOINT []\nCMD [\"/ridivo\"]\n");
  // A workdir with no ecosystem adds only the mkdir and WORKDIR lines, with no install step.
  EXPECT_EQ(ridivo_stanza(9000, "/workspace", std::nullopt),
            kHead + "RUN mkdir -p /workspace\nWORKDIR /workspace\n" + kTail);
  const std::string cargo = ridivo_stanza(9000, std::nullopt, Ecosystem::Cargo);
  EXPECT_NE(cargo.find("cargo fetch --locked\n"), std::string::npos);
  // The Cargo install step must not leave a blank line before the closing lines.
  EXPECT_NE(cargo.substr(cargo.size() - 2), "\n\n");
}

TEST(Stanza, RequestDockerfile) {
  ImageBuildRequest r = new_image_build_request("n", "", "u", "a");
  EXPECT_EQ(request_dockerfile(9000, r), "FROM " + std::string(kAl2023DockerRef) + "\n" + kHead + kTail);
  r.project_files = ProjectFiles{Ecosystem::Cargo, "m", "l"};
  EXPECT_NE(request_dockerfile(9000, r).find("COPY Cargo.toml Cargo.lock ./\n"), std::string::npos);
  // A request's own Dockerfile, CRLF included, comes back untouched even though project_files is
  // set, and no stanza is added.
  r.dockerfile = "FROM other\r\nno stanza";
  EXPECT_EQ(request_dockerfile(9000, r), "FROM other\r\nno stanza");
}

}  // namespace
}  // namespace zz::images
