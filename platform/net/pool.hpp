// Idle keep-alive connections, kept per origin (scheme, host, port) for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/byte_stream.hpp"

namespace zz::net {

class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_idle_per_origin, std::chrono::milliseconds idle_timeout)
      : max_idle_(max_idle_per_origin), idle_timeout_(idle_timeout) {}

  // The most recently parked connection of the origin that is still usable; stale or dead ones met
  // on the way are closed.
  std::optional<ByteStream> take(const std::string& origin);
  // Keeps the connection unless the origin already has its fill (then the oldest goes).
  void put(const std::string& origin, ByteStream stream);
  std::size_t idle_count(const std::string& origin) const;

 private:
  struct Idle {
    ByteStream stream;
    std::chrono::steady_clock::time_point since;
  };
  std::size_t max_idle_;
  std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;
};

}  // namespace zz::net
