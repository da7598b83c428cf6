/*
 * Turns provisioning failures into the core Error type, appending each hint on its own indented
 * line. Also builds the messages that several steps share: cache step failures and the manual
 * download route.
 */
#include "components/app/provision/provision_error.hpp"

#include "components/app/provision/attestation.hpp"
#include "platform/codec/text.hpp"

namespace zz::provision {

std::string with_hints(std::string_view message, const std::vector<std::string>& hints) {
  std::string out(message);
  // An empty hint list returns the message unchanged.
  for (const std::string& hint : hints) out += codec::cat("\n  - ", hint);
  return out;
}

Error to_error(ProvisionError e) { return Error(e.kind, with_hints(e.message, e.hints)); }

const char* cache_step_name(CacheStep step) {
  switch (step) {
    case CacheStep::Read: return "read";
    case CacheStep::Create: return "create";
    case CacheStep::Chmod: return "chmod";
    case CacheStep::Install: return "install";
    case CacheStep::Record: return "record";
    case CacheStep::Discard: return "discard";
    case CacheStep::Write: return "write";
  }
  // Reached only for a value outside the listed steps.
  return "read";
}

ProvisionError step_error(CacheStep step, std::string path, std::string reason) {
  // Every cache step failure carries the same hint, which places the fault on the local
  // filesystem.
  return {codec::cat("could not ", cache_step_name(step), " ", path, ": ", reason),
          {"the failure is on this machine's filesystem; the platform was not involved"},
          ErrorKind::Precondition};
}

ProvisionError step_error(const CacheFailure& failure) { return step_error(failure.step, failure.path, failure.reason); }

std::string manual_download_hint(std::string_view tag) {
  // The gh commands use the same repository and workflow identity string that attestation_policy
  // builds, so a manual check holds the download to the same workflow identity.
  return codec::cat("manual download: `gh release download ", tag, " --repo ", RELEASE_REPOSITORY,
                    " --pattern ridivo` (then `gh attestation verify ridivo --repo ", RELEASE_REPOSITORY,
                    " --cert-identity ", kGithubWebBase, "/", RELEASE_REPOSITORY,
                    "/.github/workflows/release.yml@refs/tags/", tag,
                    "`), and pass its path as the binary or $KESTRUN_RIDIVO");
}

}  // namespace zz::provision
