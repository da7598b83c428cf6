// The answer of provisioning: the daemon's bytes and how they got here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "components/core/prelude/bytes.hpp"

namespace zz::provision {

// How a release download was proven: provenance, or integrity only.
enum class Verification : std::uint8_t { Attestation, Checksum };
enum class RidivoSource : std::uint8_t { CallerSupplied, Cache, Fetched };
enum class SuppliedBy : std::uint8_t { Argument, Env };

const char* verification_text(Verification v);
const char* source_text(RidivoSource s);
const char* supplied_by_text(SuppliedBy s);

struct ProvisionedRidivo {
  Bytes data;
  std::string path;     // the caller's own path, or the cache entry's binary
  std::string version;  // without a leading "v"
  std::string sha256;   // 64 lowercase hex digits of `data`
  RidivoSource source = RidivoSource::CallerSupplied;
  // Whichever applies: SuppliedBy for a caller-supplied binary, Verification otherwise.
  std::uint8_t detail = 0;

  SuppliedBy supplied_by() const { return static_cast<SuppliedBy>(detail); }
  Verification verification() const { return static_cast<Verification>(detail); }
};

// Where each decision is reported as one line; the Python surface drops them.
using Progress = std::function<void(std::string_view line)>;

}  // namespace zz::provision
