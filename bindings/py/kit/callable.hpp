// Calling a native body with converted arguments. A body is a plain function; its parameter types
// say how each Python argument converts (FromPy / SlotOf), its return type how the result goes
// back (ToPy). An instance method's first parameter receives `self`: `const T&` or `T&` for the
// held value, `Borrow<T>` for value and object, or `PyObject*`.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/py/kit/failure.hpp"
#include "bindings/py/kit/guard.hpp"
#include "bindings/py/kit/params.hpp"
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

// How an entry point runs its body; an awaitable's kind also says what cancelling it does.
enum EntryKind : int { kPlain = 0, kConstructor = 1, kAwaitableAbort = 2, kAwaitableDetach = 3 };

// The parameter description of one callable, parsed when its class or function is defined.
// An entry point finds it by its body, its entry kind and its owner (the class, or void for a
// module function), so one body may serve a method of several classes, and a blocking method and
// its awaitable twin each have their own description (they differ in name only).
template <auto Fn, int Kind, class Owner>
struct ParamsOf {
  static inline Params value;
};

// Records that the callable whose docstring is `doc` runs `Fn` as `Kind` for `Owner`. A second,
// different callable with the same key would silently take over the first one's name and
// parameters, so it is refused when the class or function is defined.
template <auto Fn, int Kind, class Owner>
void claim_body(const char* doc) {
  static std::string claimed;
  const std::string signature = Params::name_of(doc);
  if (!claimed.empty() && claimed != signature) {
    panic(codec::cat("one body serves both ", claimed, " and ", signature,
                     " of the same owner: give each callable its own body"));
  }
  claimed = signature;
}

// Parses and stores the description of a callable with parameters.
template <auto Fn, int Kind, class Owner>
const Params& describe_params(const char* doc, const char* cls_name, std::size_t nparams) {
  claim_body<Fn, Kind, Owner>(doc);
  Params& p = ParamsOf<Fn, Kind, Owner>::value;
  p = Params::from_signature(doc, cls_name);
  if (p.size() != nparams) {
    panic(codec::cat("text signature and body disagree on the parameters of ", p.func_name));
  }
  return p;
}

// `self` as the body's first parameter asks for it.
template <class T, class Arg>
decltype(auto) self_arg(PyObject* self) {
  using A = std::remove_cvref_t<Arg>;
  if constexpr (std::is_same_v<A, PyObject*>) {
    return self;
  } else if constexpr (std::is_same_v<A, Borrow<T>>) {
    return Borrow<T>{self, value_of<T>(self)};
  } else {
    static_assert(std::is_same_v<A, T>, "an instance method's first parameter must be its class value");
    return static_cast<Arg>(*value_of<T>(self));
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

// Entry of an instance method with parameters (vectorcall with keywords).
template <class T, auto Fn>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Params& p = ParamsOf<Fn, kPlain, T>::value;
    PyObject* slots[kMaxParams];
    bind_vectorcall(p, args, static_cast<std::size_t>(nargs), kwnames, slots);
    return call_with_slots<Fn, 1>(self_arg<T, FnArg<Fn, 0>>(self), p, slots,
                                  std::make_index_sequence<fn_arity<Fn> - 1>{});
  });
}

// Entry of an instance method without parameters.
template <class T, auto Fn>
PyObject* method_noargs_entry(PyObject* self, PyObject*) {
  return guarded([&] { return finish<Fn>([&]() -> decltype(auto) { return Fn(self_arg<T, FnArg<Fn, 0>>(self)); }); });
}

// Entry of a static method (Owner: its class) or module function (Owner: void) with parameters.
template <auto Fn, class Owner>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Params& p = ParamsOf<Fn, kPlain, Owner>::value;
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
template <auto Fn, bool HasSelf, class T = void>
PyMethodDef method_row(const char* doc, const char* cls_name, int flags_extra) {
  claim_body<Fn, kPlain, T>(doc);
  static const std::string name = Params::name_of(doc);
  constexpr std::size_t nparams = fn_arity<Fn> - (HasSelf ? 1 : 0);
  if constexpr (nparams == 0) {
    if constexpr (HasSelf) {
      return {name.c_str(), as_cfunction(&method_noargs_entry<T, Fn>), METH_NOARGS | flags_extra, doc};
    } else {
      return {name.c_str(), as_cfunction(&function_noargs_entry<Fn>), METH_NOARGS | flags_extra, doc};
    }
  } else {
    describe_params<Fn, kPlain, T>(doc, cls_name, nparams);
    if constexpr (HasSelf) {
      return {name.c_str(), as_cfunction(&method_entry<T, Fn>), METH_FASTCALL | METH_KEYWORDS | flags_extra, doc};
    } else {
      return {name.c_str(), as_cfunction(&function_entry<Fn, T>), METH_FASTCALL | METH_KEYWORDS | flags_extra, doc};
    }
  }
}

// What cancelling an awaitable does to the task it spawned.
enum class OnCancel {
  Abort,   // stop the task at its next suspension point
  Detach,  // let it run to its answer, which is dropped (lifecycle mutations)
};

template <OnCancel Drop>
inline constexpr int kAwaitableKind = Drop == OnCancel::Abort ? kAwaitableAbort : kAwaitableDetach;

// The method-table row of an `_async` twin (defined with the runtime bridge, bindings/py/runtime.hpp,
// which a class file with awaitable methods includes).
template <auto Fn, OnCancel Drop, bool HasSelf, class T = void>
PyMethodDef awaitable_row(const char* doc, const char* cls_name, int flags_extra);

}  // namespace zz::py
