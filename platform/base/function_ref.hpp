// A non-owning reference to something callable: two pointers, no allocation, for a callback that
// a caller hands down for the length of one call (the callable must outlive every use).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zz {

template <class Signature>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F& f) noexcept  // NOLINT(google-explicit-constructor): stands for the callable itself
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, A... args) -> R { return (*static_cast<F*>(object))(std::forward<A>(args)...); }) {}

  R operator()(A... args) const { return call_(object_, std::forward<A>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

}  // namespace zz
