/*
 * Checks an ImageBuildRequest locally, before any upload or create call, and returns the first
 * failing rule as an InvalidArg status. validate_image_build runs the checks in a fixed order: the
 * name, the inherited working directory, then the caller's own Dockerfile (base pairing, daemon
 * port, keepalive, entrypoint and command, project layer). After those come the version, logging,
 * role, artifact URI, base ARN, tags and finally the daemon binary. Each check is its own function
 * returning Status, so a new rule is added by slotting it into that order.
 */
#include "components/app/images/validate_request.hpp"

#include <span>

#include "components/app/control/model/service_paths.hpp"
#include "components/app/images/dockerfile_reading.hpp"
#include "components/app/images/stanza.hpp"
#include "components/app/provision/daemon_binary.hpp"
#include "platform/codec/alnum.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::images {
namespace {

using codec::cat;
using codec::quote;
using control::SERVICE_MODEL_VERSION;

constexpr std::size_t kImageNameCeiling = 64;
constexpr std::size_t kTagKeyCeiling = 128;
constexpr std::size_t kTagValueCeiling = 256;
constexpr std::uint16_t kDaemonDefaultPort = 9000;
// Used only in error text; is_tag_char implements the same character set.
constexpr std::string_view kTagPattern = "([\\p{L}\\p{Z}\\p{N}_.:/=+\\-@]*)";

bool is_image_name_byte(char c) {
  // ASCII only, so any byte of a multi-byte UTF-8 character fails the name.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_tag_char(char32_t c) {
  switch (c) {
    case U'_': case U'.': case U':': case U'/': case U'=': case U'+': case U'-': case U'@':
    // These code points, together with the U+2000 to U+200A range below, stand for the pattern's
    // \p{Z} separators. The named punctuation is the pattern's literal set, and letters and digits
    // are left to is_unicode_alphanumeric.
    case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000: case 0x2028: case 0x2029:
      return true;
    default:
      break;
  }
  if (c >= 0x2000 && c <= 0x200A) return true;
  return codec::is_unicode_alphanumeric(c);
}

Status check_image_name(std::string_view name) {
  if (name.empty()) {
    return fail(invalid_arg_error(cat("the image name is empty, but ImageName requires at least 1 character (service model ",
                                      SERVICE_MODEL_VERSION, ").")));
  }
  // size() counts bytes, but each byte the next loop accepts is one ASCII character, so for a
  // passing name bytes and characters agree. For example, a 65-letter name fails here.
  if (name.size() > kImageNameCeiling) {
    return fail(invalid_arg_error(
        cat("the image name is ", name.size(), " characters, over the ImageName ceiling of ", kImageNameCeiling,
            " (service model ", SERVICE_MODEL_VERSION,
            "). Rejected here rather than by AWS, because the create call happens *after* the artifact upload — so "
            "the service's answer costs you the upload first.")));
  }
  for (char c : name) {
    if (!is_image_name_byte(c)) {
      return fail(invalid_arg_error(cat("the image name ", quote(name), " does not match the ImageName pattern ",
                                        quote("[a-zA-Z0-9-_]+"), " (service model ", SERVICE_MODEL_VERSION,
                                        "). Letters, digits, hyphen, and underscore only — no dots and no slashes, "
                                        "which are the two separators a namespaced name reaches for first.")));
    }
  }
  return {};
}

Status check_base_pairing(std::string_view dockerfile, const BaseImage& base) {
  auto from = dockerfile_from_image(dockerfile);
  // A Dockerfile in which dockerfile_from_image finds no FROM passes, and so does an exact match
  // with docker_ref.
  if (!from || *from == base.docker_ref) return {};
  std::string_view ref = *from;
  constexpr std::string_view kPin = "@sha256:";
  // The only other accepted form is docker_ref pinned by digest: docker_ref, then "@sha256:", then
  // exactly 64 hex digits of either case. For example, a 20-byte docker_ref needs a FROM exactly
  // 92 bytes long.
  if (ref.size() == base.docker_ref.size() + kPin.size() + 64 && ref.substr(0, base.docker_ref.size()) == base.docker_ref &&
      ref.substr(base.docker_ref.size(), kPin.size()) == kPin) {
    bool hex = true;
    for (char c : ref.substr(base.docker_ref.size() + kPin.size())) {
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (hex) return {};
  }
  return fail(invalid_arg_error(
      cat("the Dockerfile's FROM is ", quote(*from), " but base image ", quote(base.name), " pairs with ",
          quote(base.docker_ref),
          ". These must agree: baseImageArn and the FROM select the same base, and a mismatch builds against a base "
          "none of the measured platform behaviour applies to. Use default_dockerfile with this base, or pass a "
          "BaseImage whose docker_ref matches.")));
}

Status check_daemon_port(std::string_view dockerfile, std::uint16_t client_port) {
  // An absent or unusable RIDIVO_PORT comes back empty, because env_number is bounded at 0xFFFF;
  // the daemon then listens on kDaemonDefaultPort.
  const auto port = env_number(dockerfile, "RIDIVO_PORT", 0xFFFF);
  constexpr std::string_view kWhy =
      " These must agree: the platform calls the build-time ready/validate hooks on the port in the create call, "
      "and a daemon listening on ";
  constexpr std::string_view kWhyTail =
      " answers none of them — the docker build succeeds, the daemon logs that it is listening, and the image still "
      "fails with CREATE_FAILED naming no port. ";
  if (port && *port != client_port) {
    return fail(invalid_arg_error(cat("the Dockerfile sets ENV RIDIVO_PORT=", *port, " but this client sends hooks.port=",
                                      static_cast<unsigned>(client_port), ".", kWhy, *port, kWhyTail,
                                      "Set ENV RIDIVO_PORT=", static_cast<unsigned>(client_port),
                                      " in the Dockerfile, or build it with default_dockerfile, which derives the "
                                      "value from the same port.")));
  }
  // For example, client port 9000 with no RIDIVO_PORT passes, client port 8080 with none fails
  // here, and RIDIVO_PORT=8080 with client port 8080 passes.
  if (!port && client_port != kDaemonDefaultPort) {
    return fail(invalid_arg_error(cat("this client sends hooks.port=", static_cast<unsigned>(client_port),
                                      " but the Dockerfile sets no usable RIDIVO_PORT, so the daemon will listen on "
                                      "its own default of ",
                                      static_cast<unsigned>(kDaemonDefaultPort), ".", kWhy,
                                      static_cast<unsigned>(kDaemonDefaultPort), kWhyTail,
                                      "Add ENV RIDIVO_PORT=", static_cast<unsigned>(client_port),
                                      " to the Dockerfile, or build it with default_dockerfile, which derives the "
                                      "value from the same port.")));
  }
  return {};
}

Status check_entrypoint_and_cmd(std::string_view dockerfile) {
  // A missing ENTRYPOINT passes; only a non-empty one fails, because it would turn CMD into its
  // arguments.
  if (auto entry = find_instruction_value(dockerfile, "ENTRYPOINT"); entry && !is_empty_exec_form(*entry)) {
    return fail(invalid_arg_error(cat(
        "the Dockerfile sets ENTRYPOINT ", *entry,
        ", which makes any CMD its arguments rather than the container's process — so the daemon this client uploads "
        "never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the image fails as "
        "CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names ENTRYPOINT. Set "
        "`ENTRYPOINT []` alongside `CMD [\"/ridivo\"]`, or build with default_dockerfile, which sets both.")));
  }
  auto cmd = find_instruction_value(dockerfile, "CMD");
  // The CMD must exist and be non-empty, but its value is never compared with /ridivo.
  if (!cmd || cmd->empty() || is_empty_exec_form(*cmd)) {
    return fail(invalid_arg_error(
        "the Dockerfile has no CMD, so the container runs the base image's default process and the daemon this "
        "client uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the "
        "image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names CMD. Add "
        "`ENTRYPOINT []` and `CMD [\"/ridivo\"]`, or build with default_dockerfile, which sets both."));
  }
  return {};
}

Status check_project_layer(std::string_view dockerfile, const std::optional<ProjectFiles>& project) {
  if (!project) return {};
  const EcosystemFiles f = ecosystem_files(project->ecosystem);
  // A mention of the lockfile's name anywhere in the text counts, not only in a COPY line.
  if (dockerfile.find(f.lockfile) != std::string_view::npos) return {};
  return fail(invalid_arg_error(
      cat("the request carries project files (", f.lockfile, " and ", f.manifest, ") but the Dockerfile never mentions ",
          f.lockfile,
          ", so the image would bake no environment layer: the build succeeds, and every launch still installs "
          "dependencies inside the guest with nothing naming the COPY that was never written. Copy the pair and "
          "install from the lockfile (",
          ecosystem_install_command(project->ecosystem),
          "), or build with default_dockerfile, which derives both lines — or drop the project files if the layer is "
          "not wanted.")));
}

Status check_tags(const std::map<std::string, std::string>& tags) {
  // std::map iterates in key order, so when several tags are bad the error names the first one by
  // key.
  for (const auto& [key, value] : tags) {
    // Empty keys are rejected before the pattern check, which would accept empty text.
    if (key.empty()) {
      return fail(invalid_arg_error(cat("a tag key is empty, but TagKey requires at least 1 character (service model ",
                                        SERVICE_MODEL_VERSION,
                                        "). Note TagValue's minimum is 0, so an empty tag *value* is legal and an "
                                        "empty key is not.")));
    }
    if (key.size() > kTagKeyCeiling) {
      return fail(invalid_arg_error(cat("the tag key ", quote(key), " is ", key.size(),
                                        " characters, over the TagKey ceiling of ", kTagKeyCeiling, " (service model ",
                                        SERVICE_MODEL_VERSION, "). TagValue allows ", kTagValueCeiling,
                                        ", so the two halves are not interchangeable.")));
    }
    if (!tag_text_allowed(key)) {
      return fail(invalid_arg_error(cat(
          "the tag key ", quote(key), " has a character outside the TagKey pattern ", quote(kTagPattern),
          " (service model ", SERVICE_MODEL_VERSION,
          "). Letters, digits, separators, and `_ . : / = + - @` — spaces and non-Latin scripts are fine, commas and "
          "`#` and `%` are not, and neither is a newline (it is a control character, not a separator).")));
    }
    // Sizes are byte counts of the UTF-8 text; for example, a value of exactly 256 bytes passes.
    if (value.size() > kTagValueCeiling) {
      return fail(invalid_arg_error(cat("the value of tag ", quote(key), " is ", value.size(),
                                        " characters, over the TagValue ceiling of ", kTagValueCeiling,
                                        " (service model ", SERVICE_MODEL_VERSION, ").")));
    }
    if (!tag_text_allowed(value)) {
      return fail(invalid_arg_error(cat("the value of tag ", quote(key), " has a character outside the TagValue pattern ",
                                        quote(kTagPattern), " (service model ", SERVICE_MODEL_VERSION,
                                        "). It is the same character set the key takes; the value differs only in "
                                        "allowing an empty string.")));
    }
  }
  return {};
}

std::span<const unsigned char> bytes_of(std::string_view s) {
  // A view over the same bytes, made without a copy, for the binary check.
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

bool tag_text_allowed(std::string_view text) {
  // Returns true for empty text, which is why an empty tag value passes while keys need their own
  // guard.
  for (char32_t c : json::utf8_code_points(text)) {
    if (!is_tag_char(c)) return false;
  }
  return true;
}

Status check_sse_keepalive_env(std::string_view dockerfile) {
  const auto secs = env_number(dockerfile, "RIDIVO_SSE_KEEPALIVE_SECS", UINT64_MAX);
  // An unset variable passes, and the daemon uses its own default. A value equal to
  // kKeepaliveBoundSecs already fails, because only a strictly shorter interval keeps a healthy
  // stream looking alive.
  if (!secs || *secs < kKeepaliveBoundSecs) return {};
  return fail(invalid_arg_error(cat(
      "the Dockerfile sets ENV RIDIVO_SSE_KEEPALIVE_SECS=", *secs, " but this client treats a stream as dead after ",
      kKeepaliveBoundSecs,
      "s of silence. The keepalive must be shorter: the daemon sends nothing between events except that keepalive, "
      "so an interval of ",
      *secs,
      "s makes a healthy stream look dead, and every attach reconnects until it gives up. The error it raises then "
      "reports the client's own ",
      kKeepaliveBoundSecs, "s as though it were the keepalive interval, so it names neither the Dockerfile nor ", *secs,
      ". Leave the variable unset for the daemon's 15s default, or keep it under ", kKeepaliveBoundSecs, ".")));
}

Status validate_image_build(const Region& region, std::uint16_t daemon_port, const ImageBuildRequest& r) {
  if (auto s = check_image_name(r.name); !s) return s;
  // Passes when the base declares a WorkingDir or the caller's Dockerfile sets one; with no
  // Dockerfile of the caller's, only the base's WorkingDir is consulted.
  if (r.inherit_workdir && r.base_image.working_dir.empty() && !(r.dockerfile && sets_workdir(*r.dockerfile))) {
    return fail(invalid_arg_error(cat(
        "inherit_workdir was requested but base image ", quote(r.base_image.name),
        " declares no WorkingDir and the Dockerfile sets none. Most public ARM64 base images leave it empty "
        "(docs/PLATFORM.md, 'Most public ARM64 base images have no WORKDIR'), so there is nothing to inherit and every "
        "relative path would resolve against `/`. Pass a workdir to default_dockerfile, or set WORKDIR in your own "
        "Dockerfile.")));
  }
  // These checks read only a Dockerfile the caller supplied; without one, none of them runs.
  if (r.dockerfile) {
    const std::string_view d = *r.dockerfile;
    if (auto s = check_base_pairing(d, r.base_image); !s) return s;
    if (auto s = check_daemon_port(d, daemon_port); !s) return s;
    if (auto s = check_sse_keepalive_env(d); !s) return s;
    if (auto s = check_entrypoint_and_cmd(d); !s) return s;
    if (auto s = check_project_layer(d, r.project_files); !s) return s;
  }
  if (r.base_image_version) {
    if (auto s = control::check_version_shape("baseImageVersion", *r.base_image_version); !s) return s;
  }
  if (r.log_group) {
    if (auto s = control::check_log_group(*r.log_group); !s) return s;
  }
  if (r.log_stream) {
    // A stream without a group is refused, but a group alone is accepted.
    if (!r.log_group) {
      return fail(invalid_arg_error(
          "logging.cloudWatch.logStream was configured with no logGroup. The stream lives inside the group, and with "
          "no group configured the service creates one with random stream names — so a configured stream alone names "
          "a location that does not exist. Configure the group too, or drop the stream."));
    }
    if (auto s = control::check_log_stream(*r.log_stream); !s) return s;
  }
  if (auto s = control::check_role_arn("buildRoleArn", r.build_role_arn); !s) return s;
  if (auto s = control::check_non_blank("codeArtifact.uri", r.code_artifact_uri); !s) return s;
  // The ARN is built here from the base and the region, so a base that yields a blank ARN in this
  // region fails.
  if (auto s = control::check_non_blank("baseImageArn", base_image_arn(r.base_image, region)); !s) return s;
  if (auto s = check_tags(r.tags); !s) return s;
  // The binary check runs last, and only when bytes were supplied; an empty binary skips it.
  if (!r.binary.empty()) return provision::check_daemon_binary(bytes_of(r.binary));
  return {};
}

Status validate_image_build(const control::ControlPlaneClient& client, const ImageBuildRequest& request) {
  // The region and the daemon port come from the client, so the same request can pass for one
  // client and fail for another with a different port.
  return validate_image_build(client.region, client.daemon_port, request);
}

}  // namespace zz::images
