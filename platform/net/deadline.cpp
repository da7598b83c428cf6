#include "platform/net/deadline.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zz::net {
namespace asio = boost::asio;

struct Deadline::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::function<void()> on_expire;
  std::uint64_t generation = 0;
  bool fired = false;
  bool armed_once = false;  // a wait was started: the timer may be touched on its executor only
  bool waiting = false;     // a wait is pending (armed, neither disarmed nor fired since)
};

Deadline::Deadline(asio::any_io_executor strand) : state_(std::make_shared<State>(std::move(strand))) {}

Deadline::~Deadline() {
  // A timer with no wait pending (never armed, as for an exchange its caller drove itself; or
  // disarmed, as every exchange that ends in time is) goes here, with no trip to its executor:
  // whatever touched it last is done with it.
  if (!state_ || !state_->armed_once || !state_->waiting) return;
  // The destructor may run off the strand; the cleanup itself runs on it.
  asio::post(state_->timer.get_executor(), [s = state_] {
    ++s->generation;
    s->on_expire = nullptr;
    s->timer.cancel();
  });
}

void Deadline::arm(std::chrono::steady_clock::time_point at, std::function<void()> on_expire) {
  State& s = *state_;
  s.armed_once = true;
  s.waiting = true;
  std::uint64_t generation = ++s.generation;
  s.fired = false;
  s.on_expire = std::move(on_expire);
  s.timer.expires_at(at);
  // A cancelled wait may still complete without an error when it had already expired; the
  // generation tells that stale completion apart from the current arming.
  s.timer.async_wait([weak = std::weak_ptr<State>(state_), generation](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->generation != generation) return;
    s->fired = true;
    s->waiting = false;
    if (auto action = std::move(s->on_expire)) action();
  });
}

void Deadline::disarm() {
  state_->waiting = false;
  ++state_->generation;
  state_->on_expire = nullptr;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_->fired; }

}  // namespace zz::net
