/*
 * Builds the image request for VMs that run coding-agent CLIs. dockerfile takes the default
 * Dockerfile text, splits it into lines, inserts the agent install and user layers after a fixed
 * anchor line, and extends the workdir mkdir with a chown, failing if either anchor is absent.
 * agent_image_request and agent_ensure_request both start from that text; the first also derives a
 * content digest and a full image name, while the second carries only a name prefix. Rows and any
 * CLI version pins are checked before any text is built.
 */
#include "components/app/agents/agent_image.hpp"

#include <algorithm>

#include "components/app/images/image_names.hpp"
#include "components/app/images/stanza.hpp"
#include "platform/codec/text.hpp"

namespace zz::agents {
namespace {

using codec::cat;

// Matched against whole lines, so it must appear in default_dockerfile's output exactly, with
// nothing else on the line; the agent layers go directly after it.
constexpr std::string_view kSplicePoint = "RUN chmod 0755 /ridivo";

// Checks the row set first, then each row's pin, returning the first failure found.
Status check_rows_and_pins(const std::vector<AgentSpec>& rows) {
  if (auto checked = check_agent_rows(rows); !checked) return checked;
  for (const AgentSpec& row : rows) {
    if (auto pin = check_cli_version(row); !pin) return pin;
  }
  return {};
}

// Packages follow sorted_agent_refs' order, not input order; a pinned row yields
// `package@version`, an unpinned one the bare package name, all joined by single spaces into one
// install command.
std::string npm_packages(const std::vector<AgentSpec>& rows) {
  std::vector<std::string> entries;
  for (const AgentSpec* row : sorted_agent_refs(rows)) {
    const std::string_view package = agent_profile(row->kind).npm_package;
    entries.push_back(row->cli_version ? cat(package, "@", *row->cli_version) : std::string(package));
  }
  return codec::join(entries, " ");
}

std::vector<std::string> agent_layer_lines(const std::vector<AgentSpec>& rows) {
  return {
      "",
      "# The coding agents. Node 22 runs both CLIs; the rest is what a coding agent",
      "# expects of a working shell. Unpinned unless a cli_version was given, so the",
      "# image carries the registry's latest at build time and a pin changes the reuse hash.",
      "RUN dnf install -y --setopt=install_weak_deps=0 nodejs22 nodejs22-npm python3 git tar gzip which findutils "
      "procps-ng && dnf clean all",
      cat("RUN npm install -g ", npm_packages(rows), " && npm cache clean --force"),
      "",
      "# The non-root user the agents run as. Appended directly because `useradd` is not",
      "# in the minimal base. Not decoration: Claude Code refuses --dangerously-skip-permissions",
      "# as root and then denies its own tool calls while still reporting (measured: zero",
      "# shell calls as uid 0, 147 as uid 1000 on the same task).",
      cat("RUN echo \"agent:x:", kAgentUid, ":", kAgentGid, "::", kWorkdir, ":/bin/bash\" >> /etc/passwd \\"),
      cat("    && echo \"agent:x:", kAgentGid, ":\" >> /etc/group"),
  };
}

Error missing_anchor(std::string_view line) {
  return Error(ErrorKind::Unexpected,
               cat("default_dockerfile no longer emits `", line,
                   "`, so the agent layers have no splice point. Update agents::dockerfile beside the stanza change."));
}

}  // namespace

std::string agent_vm_name_prefix(const std::vector<AgentSpec>& rows) {
  return cat("agent-vm-", agent_names_joined(rows));
}

cost::SizeClass default_agent_size() {
  auto size = cost::SizeClass::from_baseline_mib(kDefaultMemoryMib);
  return *size;  // a baseline of the table, fixed when the program is built
}

Result<std::string> dockerfile(const std::vector<AgentSpec>& rows, const images::BaseImage& base, std::uint16_t port) {
  if (auto checked = check_rows_and_pins(rows); !checked) return fail(std::move(checked).error());
  const std::string text = images::default_dockerfile(port, kWorkdir, base, std::nullopt);
  std::vector<std::string> lines;
  // Splits on '\n'; a trailing newline ends the loop with start equal to size, so no empty last
  // line is pushed, and the join below restores it, turning "a\nb\n" into {"a","b"} and back into
  // "a\nb\n".
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto splice = std::find(lines.begin(), lines.end(), kSplicePoint);
  if (splice == lines.end()) return fail(missing_anchor(kSplicePoint));
  const auto layers = agent_layer_lines(rows);
  // The insert invalidates the `splice` iterator, so the mkdir anchor is found by a fresh search
  // afterwards rather than from it.
  lines.insert(splice + 1, layers.begin(), layers.end());
  const std::string mkdir = cat("RUN mkdir -p ", kWorkdir);
  auto made = std::find(lines.begin(), lines.end(), mkdir);
  if (made == lines.end()) return fail(missing_anchor(mkdir));
  *made = cat(mkdir, " && chown ", kAgentUid, ":", kAgentGid, " ", kWorkdir);
  std::string out;
  for (const std::string& line : lines) out += cat(line, "\n");
  return out;
}

Result<images::ImageBuildRequest> agent_image_request(std::uint16_t port, const std::vector<AgentSpec>& rows,
                                                      std::string build_role_arn, std::string binary,
                                                      std::optional<cost::SizeClass> size) {
  auto text = dockerfile(rows, images::base_image_al2023(), port);
  if (!text) return fail(std::move(text).error());
  images::ImageBuildRequest request;
  request.base_image = images::base_image_al2023();
  request.dockerfile = std::move(*text);
  request.binary = std::move(binary);
  request.build_role_arn = std::move(build_role_arn);
  request.size = size.value_or(default_agent_size());
  // The digest covers the binary and the final Dockerfile text, so changing the agent set or any
  // pin changes the key and therefore the image name.
  const std::string digest = images::build_context_digest(request.binary, *request.dockerfile, std::nullopt, nullptr);
  auto name = images::image_name_from_prefix(agent_vm_name_prefix(rows), images::ensure_image_key(digest, request));
  if (!name) return fail(std::move(name).error());
  request.name = std::move(*name);
  return request;
}

Result<images::EnsureImageRequest> agent_ensure_request(std::uint16_t port, const std::vector<AgentSpec>& rows,
                                                        std::string build_role_arn, std::string binary,
                                                        std::string s3_bucket, std::optional<std::string> s3_key_prefix,
                                                        std::optional<cost::SizeClass> size) {
  // Builds no name here; only the prefix from the agent names is set, unlike agent_image_request.
  auto text = dockerfile(rows, images::base_image_al2023(), port);
  if (!text) return fail(std::move(text).error());
  images::EnsureImageRequest request;
  request.name_prefix = agent_vm_name_prefix(rows);
  request.binary = std::move(binary);
  request.dockerfile = std::move(*text);
  request.s3_bucket = std::move(s3_bucket);
  request.build_role_arn = std::move(build_role_arn);
  request.s3_key_prefix = std::move(s3_key_prefix);
  request.base_image = images::base_image_al2023();
  request.size = size.value_or(default_agent_size());
  return request;
}

}  // namespace zz::agents
