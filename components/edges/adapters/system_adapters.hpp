// The system implementation of the Adapters port.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "components/core/prelude/ports.hpp"

namespace zz::adapters {

class SystemAdapters final : public Adapters {
 public:
  std::string debug() const override { return "SystemAdapters"; }
  // A new RuntimeClock based at this instant.
  std::shared_ptr<Clock> clock() override;
  void warn(std::string_view message) override;
};

// `message` and a newline written to standard error in one write, under the stream's lock, so
// that concurrent warnings never interleave within a line. A failed write is ignored.
void warn_line(std::string_view message) noexcept;

}  // namespace zz::adapters
