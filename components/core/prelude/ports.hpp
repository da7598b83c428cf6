// The ports through which operations reach time, randomness and the process's standard error.
// Operations take them as arguments so that a test can hand them a fake; the system
// implementations live with the adapters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "components/core/prelude/calendar.hpp"
#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"

// Declared rather than included: the full Asio coroutine header drags Asio's compiled parts into
// every user of these ports, most of which never sleep. Whoever awaits or implements `sleep`
// includes <boost/asio/awaitable.hpp> (and links zz_boost).
namespace boost::asio {
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace zz {

// The clock that waits measure against and that stamps records. Waits read time and sleep through
// it, so that they can be driven by another clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::string debug() const = 0;
  // Monotonic time since the clock was made; never negative.
  virtual TimeSpan elapsed() = 0;
  // Completes once `span` has passed. Awaited on the shared runtime; cancelling the awaiting task
  // cancels the wait.
  virtual boost::asio::awaitable<void, boost::asio::any_io_executor> sleep(TimeSpan span) = 0;
  // Wall-clock time since the Unix epoch; a clock set before the epoch gives zero.
  virtual TimeSpan unix_now() = 0;
  // The UTC civil date of unix_now(); InvalidArg past 9999-12-31.
  virtual Result<CalendarDate> today_utc() = 0;
};

// The random source behind client tokens, nonces and agent tokens.
class Entropy {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  virtual ~Entropy() = default;
  virtual std::string debug() const { return "Entropy"; }
  // Fills every byte of `out`; a failure leaves the bytes unspecified.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
  // 32 fresh random bytes; a failure of fill is returned unchanged.
  virtual Result<Seed> seed() {
    Seed bytes{};
    ZZ_CHECK(fill(bytes));
    return bytes;
  }
};

class AwsServices;
class DaemonTransport;
class Region;

// The system services an operation reaches beyond time and randomness.
class Adapters {
 public:
  virtual ~Adapters() = default;
  virtual std::string debug() const = 0;
  // An HTTP transport to the daemon at `endpoint` (a host name, or a URL with its scheme) whose
  // requests end after `request_timeout` unless they say otherwise.
  virtual Result<std::shared_ptr<DaemonTransport>> daemon_transport(std::string endpoint, TimeSpan request_timeout) = 0;
  // The S3 and STS client of `region`, or the error of loading its configuration there.
  virtual boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>, boost::asio::any_io_executor> aws_services(
      Region region) = 0;
  // A new clock whose elapsed time counts from now.
  virtual std::shared_ptr<Clock> clock() = 0;
  // Writes `message` and a newline to standard error as one line; never fails.
  virtual void warn(std::string_view message) = 0;
};

}  // namespace zz
