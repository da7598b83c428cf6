// The system's random pool as the Entropy port.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "components/core/prelude/ports.hpp"

namespace zz::adapters {

class OsEntropy final : public Entropy {
 public:
  std::string debug() const override { return "OsEntropy"; }
  // getrandom until every byte is filled. Unexpected "the OS random pool is unavailable: {}" with
  // the system's error text.
  Status fill(std::span<std::uint8_t> out) override;
};

}  // namespace zz::adapters
