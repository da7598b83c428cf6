/*
 * Converts the Python arguments of a sandbox teardown into the core's `TeardownOptions`. It fills
 * in the defaults and turns float seconds into `TimeSpan`, raising on values the duration parser
 * refuses. It also makes a coroutine that completes at once with `self`, used for an async
 * `__aenter__`.
 */
#include "bindings/py/sandbox/lifecycle_args.hpp"

#include <functional>
#include <memory>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/coroutine.hpp"
#include "components/core/prelude/duration.hpp"

namespace zz::py {
namespace {

// With the defaults, a failing delete is tried 20 times, 15 seconds apart. `kLifecycleDefaultWait`
// applies only when `wait_for_terminated=True`.
constexpr std::uint32_t kDefaultDeleteAttempts = 20;
constexpr TimeSpan kDefaultDeleteBackoff = TimeSpan::from_secs(15);
constexpr TimeSpan kLifecycleDefaultWait = TimeSpan::from_secs(300);

// A pending operation that is already done. `start` ignores the wake callback because nothing will
// wait, and `poll` answers `self` on the first poll.
class ReadySelf final : public PendingOperation {
 public:
  explicit ReadySelf(Ref self) : self_(std::move(self)) {}
  void start(std::function<void()>) override {}
  std::optional<Ref> poll() override { return self_; }

 private:
  Ref self_;
};

}  // namespace

// Raises whatever error `duration_of_secs_f64` returns for a value it refuses, instead of handing
// back a Result.
TimeSpan seconds_or_raise(double seconds) {
  auto span = duration_of_secs_f64(seconds);
  if (!span) raise_error(std::move(span).error());
  return *span;
}

sandbox::TeardownOptions teardown_options_from_args(bool delete_image, bool delete_log_group,
                                                    std::optional<std::uint32_t> delete_attempts,
                                                    std::optional<double> delete_backoff,
                                                    const Defaulted<WaitForTerminated>& wait_for_terminated) {
  // `wait_for_terminated` starts as nullopt, meaning the teardown does not wait for termination.
  sandbox::TeardownOptions options{.delete_image = delete_image,
                                   .delete_log_group = delete_log_group,
                                   .delete_attempts = delete_attempts.value_or(kDefaultDeleteAttempts),
                                   .delete_backoff = kDefaultDeleteBackoff,
                                   .wait_for_terminated = std::nullopt};
  if (delete_backoff) options.delete_backoff = seconds_or_raise(*delete_backoff);
  // If the argument is not given, there is no wait. True gives 300 s and False leaves no wait. A
  // number such as 42.5 gives a wait of 42.5 s, checked by `seconds_or_raise`.
  if (wait_for_terminated.given) {
    if (const auto* flag = std::get_if<WaitForTerminated::Flag>(&wait_for_terminated.given->value)) {
      if (flag->wait) options.wait_for_terminated = kLifecycleDefaultWait;
    } else {
      options.wait_for_terminated =
          seconds_or_raise(std::get<WaitForTerminated::Seconds>(wait_for_terminated.given->value).seconds);
    }
  }
  return options;
}

// Besides the reference inside `ReadySelf`, `self` is borrowed into the coroutine's held list, so
// it lives as long as the coroutine object.
Ref ready_self_coroutine(PyObject* self, const std::string& qualname) {
  return Ref::check(make_coroutine("__aenter__", qualname, std::make_unique<ReadySelf>(Ref::borrow(self)),
                                   {Ref::borrow(self)}));
}

}  // namespace zz::py
