#include "platform/net/pool.hpp"

namespace zz::net {

std::optional<ByteStream> ConnectionPool::take(const std::string& origin) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(origin);
  if (it == idle_.end()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  auto& list = it->second;
  while (!list.empty()) {
    Idle idle = std::move(list.back());
    list.pop_back();
    if (now - idle.since < idle_timeout_ && idle.stream.idle_and_alive()) return std::move(idle.stream);
    // idle.stream closes as it goes out of scope
  }
  return std::nullopt;
}

void ConnectionPool::put(const std::string& origin, ByteStream stream) {
  if (max_idle_ == 0) return;
  std::lock_guard lock(mutex_);
  auto& list = idle_[origin];
  list.push_back(Idle{std::move(stream), std::chrono::steady_clock::now()});
  while (list.size() > max_idle_) list.pop_front();
}

std::size_t ConnectionPool::idle_count(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(origin);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace zz::net
