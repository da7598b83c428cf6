#include "platform/net/pool.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/waiter.hpp"

namespace zz::net {
namespace asio = boost::asio;
namespace {

using rt::detail::Waiter;

struct Idle {
  ByteStream stream;
  std::chrono::steady_clock::time_point since;
  const asio::execution_context* context;  // where the stream's I/O completes
};

const asio::execution_context* context_of(const ByteStream& stream) {
  return &asio::query(stream.get_executor(), asio::execution::context);
}

// A call waiting for a place. The releaser hands it the place (and maybe a connection) under the
// origin's lock and only then wakes it; a wait already cancelled refuses the wake-up, and the
// place goes to the next in line.
struct InLine {
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  bool granted = false;
  bool timed_out = false;  // its deadline passed first: it left the line without a place
  std::optional<ByteStream> stream;
};

}  // namespace

struct ConnectionPool::Origin {
  explicit Origin(PoolLimits l) : limits(l) {}

  const PoolLimits limits;
  mutable std::mutex mutex;
  std::deque<Idle> idle;  // oldest first
  std::size_t exchanges = 0;
  std::deque<std::shared_ptr<InLine>> line;

  // The most recently parked usable connection on `near`, else (when `far_too`) the most recently
  // parked usable one. Called with the lock held.
  std::optional<ByteStream> pop_idle(const asio::execution_context* near, bool far_too) {
    const auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      auto at = std::prev(idle.end());
      if (near != nullptr && at->context != near) {
        auto own = std::find_if(idle.rbegin(), idle.rend(), [&](const Idle& i) { return i.context == near; });
        if (own == idle.rend() && !far_too) return std::nullopt;
        if (own != idle.rend()) at = std::prev(own.base());
      }
      Idle taken = std::move(*at);
      idle.erase(at);
      if (now - taken.since < limits.idle_timeout && taken.stream.idle_and_alive()) return std::move(taken.stream);
      // taken.stream closes as it goes out of scope
    }
    return std::nullopt;
  }

  // True when the origin has room for one more connection: an exchange that finds none idle on its
  // own context then opens one there rather than take one that runs on another thread, where each
  // of its steps would hop there and back. At the cap it takes whatever is idle. Called with the
  // lock held.
  bool room_for_another() const { return idle.size() + exchanges < limits.max_exchanges_per_origin; }

  void park(ByteStream stream) {
    if (limits.max_idle_per_origin == 0) return;
    const auto* context = context_of(stream);
    idle.push_back(Idle{std::move(stream), std::chrono::steady_clock::now(), context});
    while (idle.size() > limits.max_idle_per_origin) idle.pop_front();
  }

  // A place (counted or not) is given up, with the connection when it can be used again.
  void release(bool counted, std::optional<ByteStream> stream) {
    // Closed outside the lock, should the last holder let it go here.
    std::optional<ByteStream> unused;
    std::lock_guard lock(mutex);
    // A stream's connection only frees a place among exchanges when it comes back usable.
    if (counted || stream) {
      while (!line.empty()) {
        std::shared_ptr<InLine> next = std::move(line.front());
        line.pop_front();
        next->granted = true;
        next->stream = std::move(stream);
        if (next->waiter->wake()) {
          if (!counted) ++exchanges;
          return;
        }
        next->granted = false;
        stream = std::move(next->stream);
      }
    }
    if (counted) --exchanges;
    if (stream) park(std::move(*stream));
  }

  // The deadline of a call in line passed: unless a place reached it first, it leaves empty-handed.
  void time_out(const std::shared_ptr<InLine>& late) {
    std::lock_guard lock(mutex);
    if (late->granted || late->timed_out) return;
    std::erase(line, late);
    late->timed_out = true;
    late->waiter->wake();
  }

  // A call that left the line: a place handed to it just as it was cancelled goes on.
  void leave(const std::shared_ptr<InLine>& gone) {
    std::optional<ByteStream> stream;
    {
      std::lock_guard lock(mutex);
      if (!gone->granted) {
        std::erase(line, gone);
        return;
      }
      gone->granted = false;
      stream = std::move(gone->stream);
    }
    release(true, std::move(stream));
  }
};

ConnectionPool::Slot& ConnectionPool::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release(std::nullopt);
    origin_ = std::move(other.origin_);
    counted_ = other.counted_;
  }
  return *this;
}

ConnectionPool::Slot::~Slot() { release(std::nullopt); }

void ConnectionPool::Slot::give_back(ByteStream stream) { release(std::move(stream)); }

void ConnectionPool::Slot::release(std::optional<ByteStream> stream) {
  if (auto origin = std::move(origin_)) origin->release(counted_, std::move(stream));
}

std::shared_ptr<ConnectionPool::Origin> ConnectionPool::origin_of(const std::string& origin) {
  std::lock_guard lock(mutex_);
  auto& slot = origins_[origin];
  if (!slot) slot = std::make_shared<Origin>(limits_);
  return slot;
}

std::shared_ptr<ConnectionPool::Origin> ConnectionPool::find(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  auto it = origins_.find(origin);
  return it == origins_.end() ? nullptr : it->second;
}

boost::asio::awaitable<std::optional<ConnectionPool::Taken>> ConnectionPool::take(
    std::string key, ConnectionUse use, std::optional<std::chrono::steady_clock::time_point> deadline,
    const asio::execution_context* near) {
  std::shared_ptr<Origin> origin = origin_of(key);
  std::shared_ptr<InLine> in_line;
  {
    std::lock_guard lock(origin->mutex);
    std::optional<ByteStream> kept =
        origin->pop_idle(near, use == ConnectionUse::Stream || !origin->room_for_another());
    if (use == ConnectionUse::Stream) co_return Taken{Slot(origin, false), std::move(kept)};
    // A kept connection is taken even at the cap: it opens no socket.
    if (kept || origin->exchanges < origin->limits.max_exchanges_per_origin) {
      ++origin->exchanges;
      co_return Taken{Slot(origin, true), std::move(kept)};
    }
    in_line = std::make_shared<InLine>();
    origin->line.push_back(in_line);
  }
  // Leaves the line however the wait ends; a place granted is claimed below, under the lock.
  struct LeaveLine {
    Origin& origin;
    std::shared_ptr<InLine>& in_line;
    ~LeaveLine() {
      if (in_line) origin.leave(in_line);
    }
  } leave{*origin, in_line};
  std::optional<boost::asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await boost::asio::this_coro::executor, *deadline);
    timer->async_wait([origin, late = in_line](boost::system::error_code ec) {
      if (!ec) origin->time_out(late);
    });
  }
  auto waited = Waiter::wait(in_line->waiter);
  co_await std::move(waited);
  if (timer) timer->cancel();
  std::optional<ByteStream> stream;
  {
    std::lock_guard lock(origin->mutex);
    if (in_line->timed_out) {
      in_line.reset();
      co_return std::nullopt;
    }
    stream = std::move(in_line->stream);
    in_line->granted = false;
  }
  in_line.reset();
  co_return Taken{Slot(origin, true), std::move(stream)};
}

std::size_t ConnectionPool::idle_count(const std::string& key) const {
  auto origin = find(key);
  if (!origin) return 0;
  std::lock_guard lock(origin->mutex);
  return origin->idle.size();
}

std::size_t ConnectionPool::busy_count(const std::string& key) const {
  auto origin = find(key);
  if (!origin) return 0;
  std::lock_guard lock(origin->mutex);
  return origin->exchanges;
}

std::size_t ConnectionPool::waiting_count(const std::string& key) const {
  auto origin = find(key);
  if (!origin) return 0;
  std::lock_guard lock(origin->mutex);
  return origin->line.size();
}

}  // namespace zz::net
