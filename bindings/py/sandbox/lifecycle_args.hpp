// What the Sandbox and the AgentVm share of their lifecycle methods: the `terminate` keywords as
// teardown options, the `__exit__` triple that is never read, and the `__aenter__` awaitable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/py/args.hpp"
#include "bindings/py/kit/convert.hpp"
#include "bindings/py/kit/ref.hpp"
#include "components/app/sandbox/teardown.hpp"

namespace zz::py {

// An argument that is accepted whatever it is and never read (the `__exit__` triple).
struct Unread {};

template <>
struct FromPy<Unread> {
  static Unread convert(PyObject*) { return {}; }
};

// The seconds as a span; the conversion's refusal is raised.
TimeSpan seconds_or_raise(double seconds);

// `terminate`'s keywords: the backoff converted before the wait, each refusal raised before
// anything is torn down.
sandbox::TeardownOptions teardown_options_from_args(bool delete_image, bool delete_log_group,
                                                    std::optional<std::uint32_t> delete_attempts,
                                                    std::optional<double> delete_backoff,
                                                    const Defaulted<WaitForTerminated>& wait_for_terminated);

// The coroutine `__aenter__` answers: `self` itself, at its first step.
Ref ready_self_coroutine(PyObject* self, const std::string& qualname);

}  // namespace zz::py
