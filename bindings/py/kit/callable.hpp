// Calling a native body with converted arguments. A body is a plain function; its parameter types
// say how each Python argument converts (FromPy / SlotOf), its return type how the result goes
// back (ToPy). An instance method's first parameter receives `self`: `const T&` or `T&` for the
// held value, `T` or a type T converts to for a copy, `Borrow<T>` for value and object, or
// `PyObject*`.
#pragma once

#include <cstddef>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/py/kit/failure.hpp"
#include "bindings/py/kit/guard.hpp"
#include "bindings/py/kit/interrupt_scope.hpp"
#include "bindings/py/kit/params.hpp"
#include "bindings/py/kit/process_bound.hpp"
#include "platform/base/panic.hpp"
#include "platform/codec/text.hpp"

namespace zz::py {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <auto Fn>
using FnResult = typename FnTraits<decltype(Fn)>::result;
template <auto Fn, std::size_t I>
using FnArg = std::tuple_element_t<I, typename FnTraits<decltype(Fn)>::args>;
template <auto Fn>
inline constexpr std::size_t fn_arity = FnTraits<decltype(Fn)>::arity;

// What cancelling an awaitable does to the task it spawned.
enum class OnCancel {
  Abort,   // stop the task at its next suspension point
  Detach,  // let it run to its answer, which is dropped (lifecycle mutations)
};

// How an entry point runs its body; an awaitable's kind also says what cancelling it does.
enum EntryKind : int { kPlain = 0, kConstructor = 1, kAwaitableAbort = 2, kAwaitableDetach = 3 };

// Marks what runs once, when a class or function is defined: kept apart from the code that serves
// calls, these functions sit together in the module's image, so that an import touches (and maps)
// a few pages of it instead of a page or more in every class's code.
#define ZZ_DEFINITION [[gnu::cold]]

// The parameter description of one callable: its text signature is recorded (and its parameters
// counted against the body's) when its class or function is defined, and parsed by the first call,
// so that an import does not build tables for callables a program never calls. An entry point
// finds it by its body, its entry kind and its owner (the class, or void for a module function),
// so one body may serve a method of several classes, and a blocking method and its awaitable twin
// each have their own description (they differ in name only).
template <auto Fn, int Kind, class Owner>
struct ParamsOf {
  static inline const char* doc = nullptr;
  static inline const char* cls_name = nullptr;
  static inline std::size_t offset = 0;  // 1 when the body's first parameter is `self`
  static inline std::once_flag parsed;
  static inline Params value;

  static const Params& get();
};

// Records that the callable whose docstring is `doc` runs `Fn` as `Kind` for `Owner`. A second,
// different callable with the same key would silently take over the first one's name and
// parameters, so it is refused when the class or function is defined.
template <auto Fn, int Kind, class Owner>
ZZ_DEFINITION void claim_body(const char* doc) {
  static std::string claimed;
  const std::string signature = Params::name_of(doc);
  if (!claimed.empty() && claimed != signature) {
    panic(codec::cat("one body serves both ", claimed, " and ", signature,
                     " of the same owner: give each callable its own body"));
  }
  claimed = signature;
}

// A `Defaulted<T>` parameter tells a left-out argument apart from any given value, so the literal
// default of its signature is not filled in for it.
template <class A>
inline constexpr bool kTellsLeftOut = false;
template <class A>
inline constexpr bool kTellsLeftOut<Defaulted<A>> = true;

template <auto Fn, std::size_t Offset, std::size_t... I>
void keep_left_out_where_told(Params& p, std::index_sequence<I...>) {
  ((kTellsLeftOut<std::remove_cvref_t<FnArg<Fn, I + Offset>>> ? p.drop_default(I) : void()), ...);
}

// Records the description of a callable with `nparams` parameters after its `self`; `doc` and
// `cls_name` must live as long as the process.
template <auto Fn, int Kind, class Owner>
ZZ_DEFINITION void describe_params(const char* doc, const char* cls_name, std::size_t nparams) {
  claim_body<Fn, Kind, Owner>(doc);
  if (Params::count_of(doc) != nparams) {
    panic(codec::cat("text signature and body disagree on the parameters of ", Params::name_of(doc)));
  }
  using Of = ParamsOf<Fn, Kind, Owner>;
  Of::doc = doc;
  Of::cls_name = cls_name;
  Of::offset = fn_arity<Fn> - nparams;
}

template <auto Fn, int Kind, class Owner>
const Params& ParamsOf<Fn, Kind, Owner>::get() {
  std::call_once(parsed, [] {
    Params p = Params::from_signature(doc, cls_name);
    constexpr std::size_t arity = fn_arity<Fn>;
    if constexpr (arity > 0) {
      if (offset == 0) {
        keep_left_out_where_told<Fn, 0>(p, std::make_index_sequence<arity>{});
      } else {
        keep_left_out_where_told<Fn, 1>(p, std::make_index_sequence<arity - 1>{});
      }
    }
    value = std::move(p);
  });
  return value;
}

// `self` as the body's first parameter asks for it: the held value (a reference, or a copy when
// taken by value), `Borrow<T>`, the object itself, or a value the held one converts to. A class
// over a shared handle thus hands an operation the handle it takes, by value: the operation owns
// what it uses however long it runs.
template <class T, class Arg>
decltype(auto) self_arg(PyObject* self) {
  using A = std::remove_cvref_t<Arg>;
  if constexpr (ProcessBound<T>) refuse_if_made_before_fork(*value_of<T>(self), PyClass<T>::name);
  if constexpr (std::is_same_v<A, PyObject*>) {
    return self;
  } else if constexpr (std::is_same_v<A, Borrow<T>>) {
    return Borrow<T>{self, value_of<T>(self)};
  } else if constexpr (std::is_same_v<A, T>) {
    return static_cast<Arg>(*value_of<T>(self));
  } else {
    static_assert(std::is_convertible_v<const T&, A>,
                  "an instance method's first parameter must be its class value or what that converts to");
    return A(*value_of<T>(self));
  }
}

// Converts a body's result; `void` becomes None.
template <auto Fn, class Call>
PyObject* finish(Call&& call) {
  if constexpr (std::is_void_v<FnResult<Fn>>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_py(call());
  }
}

// Converts the slots in order (stopping at the first failure) and calls the body.
template <auto Fn, std::size_t Offset, class Self, std::size_t... I>
PyObject* call_with_slots(Self&& self_value, const Params& p, PyObject** slots,
                          std::index_sequence<I...>) {
  // Braced initialisation converts left to right, as binding order requires.
  std::tuple<std::remove_cvref_t<FnArg<Fn, I + Offset>>...> converted{
      convert_param<std::remove_cvref_t<FnArg<Fn, I + Offset>>>(slots[I], p.name_at(I))...};
  return finish<Fn>([&]() -> decltype(auto) {
    if constexpr (Offset == 1) {
      return Fn(std::forward<Self>(self_value), std::move(std::get<I>(converted))...);
    } else {
      return Fn(std::move(std::get<I>(converted))...);
    }
  });
}

// A blocking method runs its body as its awaitable twin's cancellation says, when a signal
// interrupts it (see interrupt_scope.hpp).
template <OnCancel Drop>
struct InterruptScope {};
template <>
struct InterruptScope<OnCancel::Detach> : RunsOnWhenInterrupted {};

// Entry of an instance method with parameters (vectorcall with keywords).
template <class T, auto Fn, OnCancel Drop = OnCancel::Abort>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  [[maybe_unused]] InterruptScope<Drop> scope;
  return guarded([&] {
    const Params& p = ParamsOf<Fn, kPlain, T>::get();
    PyObject* slots[kMaxParams];
    bind_vectorcall(p, args, static_cast<std::size_t>(nargs), kwnames, slots);
    return call_with_slots<Fn, 1>(self_arg<T, FnArg<Fn, 0>>(self), p, slots,
                                  std::make_index_sequence<fn_arity<Fn> - 1>{});
  });
}

// Entry of an instance method without parameters.
template <class T, auto Fn, OnCancel Drop = OnCancel::Abort>
PyObject* method_noargs_entry(PyObject* self, PyObject*) {
  [[maybe_unused]] InterruptScope<Drop> scope;
  return guarded([&] { return finish<Fn>([&]() -> decltype(auto) { return Fn(self_arg<T, FnArg<Fn, 0>>(self)); }); });
}

// Entry of a static method (Owner: its class) or module function (Owner: void) with parameters.
template <auto Fn, class Owner>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Params& p = ParamsOf<Fn, kPlain, Owner>::get();
    PyObject* slots[kMaxParams];
    bind_vectorcall(p, args, static_cast<std::size_t>(nargs), kwnames, slots);
    return call_with_slots<Fn, 0>(0, p, slots, std::make_index_sequence<fn_arity<Fn>>{});
  });
}

// Entry of a static method or module function without parameters.
template <auto Fn>
PyObject* function_noargs_entry(PyObject*, PyObject*) {
  return guarded([&] { return finish<Fn>([&]() -> decltype(auto) { return Fn(); }); });
}

template <class F>
PyCFunction as_cfunction(F f) {
  // The interpreter calls through the generic pointer type and the flags tell it the real one.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A method-table row for a body; `flags_extra` adds METH_STATIC for static methods. T is the
// class (void for a module function).
template <auto Fn, bool HasSelf, class T = void, OnCancel Drop = OnCancel::Abort>
ZZ_DEFINITION PyMethodDef method_row(const char* doc, const char* cls_name, int flags_extra) {
  claim_body<Fn, kPlain, T>(doc);
  static const std::string name = Params::name_of(doc);
  constexpr std::size_t nparams = fn_arity<Fn> - (HasSelf ? 1 : 0);
  if constexpr (nparams == 0) {
    if constexpr (HasSelf) {
      return {name.c_str(), as_cfunction(&method_noargs_entry<T, Fn, Drop>), METH_NOARGS | flags_extra, doc};
    } else {
      return {name.c_str(), as_cfunction(&function_noargs_entry<Fn>), METH_NOARGS | flags_extra, doc};
    }
  } else {
    describe_params<Fn, kPlain, T>(doc, cls_name, nparams);
    if constexpr (HasSelf) {
      return {name.c_str(), as_cfunction(&method_entry<T, Fn, Drop>), METH_FASTCALL | METH_KEYWORDS | flags_extra, doc};
    } else {
      return {name.c_str(), as_cfunction(&function_entry<Fn, T>), METH_FASTCALL | METH_KEYWORDS | flags_extra, doc};
    }
  }
}

template <OnCancel Drop>
inline constexpr int kAwaitableKind = Drop == OnCancel::Abort ? kAwaitableAbort : kAwaitableDetach;

// The method-table row of an `_async` twin (defined with the runtime bridge, bindings/py/runtime.hpp,
// which a class file with awaitable methods includes).
template <auto Fn, OnCancel Drop, bool HasSelf, class T = void>
PyMethodDef awaitable_row(const char* doc, const char* cls_name, int flags_extra);

}  // namespace zz::py
