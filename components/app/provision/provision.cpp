/*
 * Chooses the ridivo bytes for a release version in a fixed order. A binary given by argument
 * comes first, then one named by $KESTRUN_RIDIVO, then a cache entry whose record vouches for it,
 * and only then a verified download installed into the cache. A caller-supplied file skips the
 * cache and the download, but it must still exist, be readable and be an aarch64 ELF. The fetch
 * path takes the cache lock and reads the entry again before discarding or installing anything.
 * Every answer carries the bytes, their SHA-256, a path and how they were obtained.
 */
#include "components/app/provision/provision.hpp"

#include <nlohmann/json.hpp>

#include "components/app/provision/daemon_binary.hpp"
#include "components/app/provision/provision_error.hpp"
#include "components/app/provision/verify_release.hpp"
#include "components/core/prelude/version.hpp"
#include "platform/codec/text.hpp"

namespace zz::provision {
namespace {

constexpr std::string_view kRidivoVar = "KESTRUN_RIDIVO";

// Views the string's bytes as unsigned char without copying, for the checks that take a byte span.
std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

bool is_version_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-';
}

// Accepts 1 to 64 bytes of letters, digits, '.', '+' and '-' that start with a letter or digit and
// contain no "..". For example, "0.5.0-rc.1" passes, while ".5", "-x" and "1..2" fail. The text
// builds the tag and is handed to the cache.
bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  if (!is_version_byte(v[0]) || v[0] == '.' || v[0] == '+' || v[0] == '-') return false;
  for (char c : v) {
    if (!is_version_byte(c)) return false;
  }
  return v.find("..") == std::string_view::npos;
}

// The detail byte holds a SuppliedBy for a caller-supplied binary and a Verification otherwise,
// matching the accessors on ProvisionedRidivo.
ProvisionedRidivo answer(Bytes bytes, std::string sha256, std::string path, std::string version,
                         RidivoSource source, std::uint8_t detail) {
  ProvisionedRidivo r;
  r.sha256 = std::move(sha256);
  r.data = std::move(bytes);
  r.path = std::move(path);
  r.version = std::move(version);
  r.source = source;
  r.detail = detail;
  return r;
}

// The caller's own file: it short-circuits provisioning, so every way it can be wrong is refused.
Result<ProvisionedRidivo> caller_supplied(ProvisionSystem& system, const std::filesystem::path& path, SuppliedBy by,
                                          std::string version, const Progress& progress) {
  const std::string shown = path.string();
  const bool from_env = by == SuppliedBy::Env;
  std::vector<std::string> hints;
  if (from_env) {
    hints = {codec::cat("unset ", kRidivoVar, " to provision the release asset instead"),
             "or point it at a real aarch64 ridivo binary"};
    progress(codec::cat("using $", kRidivoVar, ": ", shown));
  } else {
    progress(codec::cat("using the caller's ridivo: ", shown));
  }
  const std::string subject =
      from_env ? codec::cat("$", kRidivoVar, " names ", shown, ", which") : codec::cat("the ridivo binary ", shown);
  // Every refusal opens with the same subject, so the environment case names both the variable and
  // the path. The hints depend on where the path came from.
  const auto refuse = [&](std::string reason) { return fail(to_error({codec::cat(subject, " ", reason), hints})); };
  // A missing path is refused and does not fall through to a fetch.
  if (!system.exists(path)) {
    return refuse(
        "does not exist. A caller-supplied binary short-circuits provisioning, so a stale path blocks the fetch "
        "that would otherwise have worked.");
  }
  auto bytes = system.read_file(path);
  if (!bytes) return refuse(codec::cat("could not be read: ", bytes.error()));
  // The build hint is added only for a wrong-architecture file, after any source hints.
  if (auto reason = elf_machine_check(as_bytes(*bytes))) {
    hints.push_back(codec::cat("build one: ", kSourceBuildCommand));
    return refuse(codec::cat("is ", *reason, ". ", kArm64Only));
  }
  // The digest covers exactly the bytes returned, and the detail records whether the path came
  // from the argument or the environment.
  std::string digest = sha256_digest(*bytes);
  return answer(std::move(bytes).value(), std::move(digest), shown, std::move(version), RidivoSource::CallerSupplied,
                static_cast<std::uint8_t>(by));
}

// Carries the digest computed during the trust check, so answering from the cache does not hash
// the binary a second time.
struct Vouched {
  Verification verification;
  std::string sha256;  // of the binary, computed once
};

// What the entry's record vouches for, when the entry can be trusted.
std::optional<Vouched> trusted(const CacheSnapshot& entry, std::string_view version) {
  // Both the binary and the record must be regular files; an absent or non-regular file means
  // there is no trusted entry.
  if (entry.binary.state != CachedFile::State::Regular || entry.record.state != CachedFile::State::Regular) {
    return std::nullopt;
  }
  // With exceptions off, parse returns a discarded value on malformed JSON, so a corrupt record
  // reads as untrusted instead of throwing.
  const auto record = nlohmann::json::parse(entry.record.bytes.view(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing key, a non-string value and another version all compare unequal to the wanted
  // version.
  if (text("version") != std::optional<std::string>(version)) return std::nullopt;
  std::string digest = sha256_digest(entry.binary.bytes.view());
  // The binary is rehashed on every use and must equal the recorded digest, so bytes changed after
  // caching are not trusted.
  if (text("sha256") != std::optional<std::string>(digest)) return std::nullopt;
  auto verification = text("verification");
  std::optional<Verification> vouched;
  if (verification == "attestation") vouched = Verification::Attestation;
  if (verification == "checksum") vouched = Verification::Checksum;
  // Only the two known verification words are accepted, and the architecture check runs again on
  // the cached bytes.
  if (!vouched || elf_machine_check(entry.binary.bytes.span())) return std::nullopt;
  return Vouched{*vouched, std::move(digest)};
}

Result<ProvisionedRidivo> from_cache(RidivoCache& cache, CacheSnapshot entry, Vouched v, std::string version,
                                     const Progress& progress) {
  // The detail is the verification that the record names, so a cached binary proven by checksum
  // stays marked Checksum.
  progress(codec::cat("using cached ridivo v", version, ": ", cache.binary_path()));
  return answer(std::move(entry.binary.bytes), std::move(v.sha256), cache.binary_path(), std::move(version),
                RidivoSource::Cache, static_cast<std::uint8_t>(v.verification));
}

// Wraps a download or verification failure with two alternatives: a manual download and a source
// build.
ProvisionError fetch_failed(std::string_view tag, std::string_view why) {
  return {codec::cat("could not provision the ridivo daemon binary for ", tag, ": ", why),
          {manual_download_hint(tag), codec::cat("a self-built daemon works too: ", kSourceBuildCommand)},
          ErrorKind::Precondition};
}

// Under the version directory's lock: look again (another process may have installed the entry
// meanwhile), discard what is there, fetch, prove and install.
Result<ProvisionedRidivo> fetch_and_install(ProvisionSystem& system, RidivoCache& cache, const ReleaseEnv& env,
                                            std::string version, const Progress& progress) {
  // A failure to lock ends provisioning with the filesystem step error.
  if (auto locked = cache.lock(); !locked) return fail(to_error(step_error(locked.error())));
  auto entry = cache.read();
  if (!entry) return fail(to_error(step_error(entry.error())));
  // The entry is read a second time, and an entry installed by another process since the first
  // check is used as is, with no download.
  if (auto v = trusted(*entry, version)) return from_cache(cache, std::move(entry).value(), std::move(*v), version, progress);
  // The discard runs only when a binary file is present, whatever made the entry untrusted.
  if (entry->binary.state != CachedFile::State::Absent) {
    progress(codec::cat("cached ridivo v", version, " at ", cache.binary_path(),
                        " does not match the digest recorded when it was verified; discarding it and fetching the "
                        "release again"));
    if (auto gone = cache.discard(); !gone) return fail(to_error(step_error(gone.error())));
  }
  const std::string tag = codec::cat("v", version);
  progress(codec::cat("no ridivo given; fetching the release asset for ", tag));
  auto fetched = fetch_verified_release(system, env, tag, progress);
  if (!fetched) return fail(to_error(fetch_failed(tag, fetched.error())));
  VerifiedRelease release = std::move(fetched).value();
  // The architecture is checked after the release has been proven and before anything is written
  // to the cache.
  if (auto reason = elf_machine_check(as_bytes(release.bytes))) {
    return fail(to_error({codec::cat("the fetched ", tag, " asset is ", *reason,
                                     ", so it was discarded rather than cached: a wrong-architecture daemon fails as a "
                                     "run-hook timeout 45 minutes into a build."),
                          {"this is a release-asset defect worth reporting, not a local mistake"},
                          ErrorKind::Precondition}));
  }
  if (auto installed = cache.install_binary(as_bytes(release.bytes)); !installed) {
    const CacheFailure& f = installed.error();
    // A Write failure is reported as a failed fetch carrying the download hints; other cache steps
    // keep the filesystem step error.
    if (f.step == CacheStep::Write) {
      return fail(to_error(fetch_failed(tag, codec::cat("could not write ridivo to ", f.path, ": ", f.reason))));
    }
    return fail(to_error(step_error(f)));
  }
  // The answer is built before the record is written so that the record uses its digest. Because
  // the binary goes in before the record, a binary without a record is found untrusted on the next
  // run and is discarded.
  ProvisionedRidivo out = answer(std::move(release.bytes), std::move(release.sha256), cache.binary_path(), version,
                                 RidivoSource::Fetched,
                                 static_cast<std::uint8_t>(release.verification));
  if (auto recorded = cache.install_record(verified_record(out.sha256, release.verification, version)); !recorded) {
    return fail(to_error(step_error(recorded.error())));
  }
  progress(codec::cat("fetched and verified ridivo ", tag, " (", verification_text(release.verification),
                      "); cached at ", cache.binary_path()));
  return out;
}

}  // namespace

// Any value other than Attestation reads as "checksum"; these are the words that the cache record
// stores and trusted reads back.
const char* verification_text(Verification v) { return v == Verification::Attestation ? "attestation" : "checksum"; }

const char* source_text(RidivoSource s) {
  switch (s) {
    case RidivoSource::CallerSupplied: return "caller-supplied";
    case RidivoSource::Cache: return "cache";
    case RidivoSource::Fetched: return "fetched";
  }
  // Reached only for a value outside the three enumerators.
  return "fetched";
}

const char* supplied_by_text(SuppliedBy s) { return s == SuppliedBy::Argument ? "argument" : "env"; }

Result<std::string> release_version(const std::optional<std::string>& version) {
  // The default is the core's own version, and one leading 'v' is dropped, so "v0.5.0" and "0.5.0"
  // give the same text.
  std::string_view v = version ? std::string_view(*version) : kCoreVersion;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (valid_version(v)) return std::string(v);
  // The refusal quotes the caller's text as given, including any leading 'v'.
  return fail(to_error({codec::cat(codec::quote(version ? *version : std::string(kCoreVersion)),
                                   " is not a release version: expected a tag such as ", kCoreVersion, " or v",
                                   kCoreVersion, ", made of letters, digits, `.`, `+`, and `-`"),
                        {"omit the version to provision the core's own, which is the one it is proven against"},
                        ErrorKind::InvalidArg}));
}

std::string verified_record(std::string_view sha256, Verification verification, std::string_view version) {
  // ordered_json keeps insertion order, so the keys come out as sha256, verification, version;
  // dump() with no indent gives compact text.
  nlohmann::ordered_json record;
  record["sha256"] = sha256;
  record["verification"] = verification_text(verification);
  record["version"] = version;
  return record.dump();
}

Result<ProvisionedRidivo> provision_ridivo_binary(ProvisionSystem& system, ProvisionArgs args,
                                                  const Progress& progress) {
  ReleaseEnv env{system.env("GITHUB_TOKEN"), system.env("KESTRUN_RELEASE_DIR")};
  // An empty token would send a bare "Bearer ", which GitHub answers with 401 instead of serving the
  // unauthenticated limit, turning a reachable attestation into a missing one: it counts as no token.
  if (env.github_token && env.github_token->empty()) env.github_token.reset();
  // The version is validated before any source is chosen, so even a caller-supplied binary needs a
  // valid version.
  std::string version = ZZ_TRY(release_version(args.version));

  // The argument outranks the environment variable, and both of these paths return without
  // touching the cache.
  if (args.binary) return caller_supplied(system, *args.binary, SuppliedBy::Argument, std::move(version), progress);
  // Any set value of the variable counts as naming a binary.
  if (auto named = system.env(kRidivoVar)) {
    return caller_supplied(system, std::filesystem::path(*named), SuppliedBy::Env, std::move(version), progress);
  }

  std::filesystem::path state_dir;
  if (args.state_dir) {
    state_dir = std::move(*args.state_dir);
  } else {
    auto resolved = system.state_dir();
    // A failure to resolve the default state directory becomes a Precondition error carrying only
    // the resolver's message.
    if (!resolved) return fail(Error(ErrorKind::Precondition, std::move(resolved.error().message)));
    state_dir = std::move(resolved).value();
  }

  // allocate is moved into the cache; a default-constructed allocator leaves the storage to the
  // cache.
  std::unique_ptr<RidivoCache> cache = system.cache(state_dir, version, std::move(args.allocate));
  auto entry = cache->read();
  if (!entry) return fail(to_error(step_error(entry.error())));
  // A trusted entry answers straight away, with no lock taken.
  if (auto v = trusted(*entry, version)) return from_cache(*cache, std::move(entry).value(), std::move(*v), version, progress);
  // Otherwise the locked path reads again and may fetch.
  return fetch_and_install(system, *cache, env, std::move(version), progress);
}

}  // namespace zz::provision
