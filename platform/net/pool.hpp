// The connections of one HTTP client, kept per origin (scheme, host, port).
//
// Each origin keeps the idle keep-alive connections that calls gave back, up to a bound, so that it
// holds as many as were in flight and the next burst of the same size opens none. Short exchanges
// (a request and its answer) hold one of at most `max_exchanges_per_origin` places each; a call
// beyond that waits in line for a connection to come back instead of opening a socket of its own,
// so 1000 concurrent calls open at most the cap. A connection that carries a long stream (an event
// stream, a session, a forwarded port) is taken outside the cap: it neither waits behind short
// calls nor keeps a place from them, so any number of open streams cannot starve them. When such a
// connection comes back idle it serves short calls like any other.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "platform/net/byte_stream.hpp"

namespace zz::net {

struct PoolLimits {
  std::size_t max_idle_per_origin = 256;
  std::size_t max_exchanges_per_origin = 256;
  std::chrono::milliseconds idle_timeout{60'000};  // idle connections older than this are not reused
};

// What a connection is taken for.
enum class ConnectionUse {
  Exchange,  // a request and its answer: counted against the origin's cap
  Stream,    // an answer read for as long as it lasts: outside the cap
};

class ConnectionPool {
 public:
  struct Origin;

  // A place among an origin's connections, held for as long as one connection is in use. Dropped,
  // it frees the place (the connection is closed, and a call in line may open a new one).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    // The connection can carry another request: it goes to the next call in line, or idle.
    void give_back(ByteStream stream);

   private:
    friend class ConnectionPool;
    Slot(std::shared_ptr<Origin> origin, bool counted) : origin_(std::move(origin)), counted_(counted) {}
    void release(std::optional<ByteStream> stream);
    std::shared_ptr<Origin> origin_;
    bool counted_ = false;
  };

  struct Taken {
    Slot slot;
    std::optional<ByteStream> stream;  // a kept connection; none: open one
  };

  explicit ConnectionPool(PoolLimits limits) : limits_(limits) {}

  // A place for one connection to `origin`, with a kept connection when one is idle and usable
  // (stale or dead ones met on the way are closed): the most recent one whose I/O runs on `near`
  // (the taker's own context, where using it costs no hop to another thread) when there is one;
  // else, for an exchange, none while the origin has room for another connection (the taker opens
  // its own) and the most recent one at the cap; for a stream, the most recent one. Connections
  // thus settle on the threads that use them, and never outnumber the cap for that reason.
  // An exchange beyond the cap waits for a place,
  // until `deadline` at the latest (then nothing); cancelling the waiting task ends the wait
  // (boost::system::system_error, operation_aborted).
  boost::asio::awaitable<std::optional<Taken>> take(std::string origin, ConnectionUse use,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    const boost::asio::execution_context* near = nullptr);

  std::size_t idle_count(const std::string& origin) const;
  // Exchanges holding a place, and calls waiting for one (for tests and diagnostics).
  std::size_t busy_count(const std::string& origin) const;
  std::size_t waiting_count(const std::string& origin) const;

 private:
  std::shared_ptr<Origin> origin_of(const std::string& origin);
  std::shared_ptr<Origin> find(const std::string& origin) const;

  PoolLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Origin>, std::less<>> origins_;
};

}  // namespace zz::net
