// The ports through which operations reach time and randomness. Operations take them as arguments
// so that a test can hand them a fake; the system implementations live with the adapters.
#pragma once

#include <cstdint>
#include <span>

#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"

namespace zz {

// The clock that waits measure against and that stamps records.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time since the Unix epoch; a clock set before the epoch gives zero.
  virtual TimeSpan unix_now() = 0;
};

// The random source behind client tokens, nonces and agent tokens.
class Entropy {
 public:
  virtual ~Entropy() = default;
  // Fills every byte of `out`; a failure leaves the bytes unspecified.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

}  // namespace zz
