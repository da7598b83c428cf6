// Defining a Python class over a native value type. A class file writes what the class is:
//
//   ZZ_PY_CLASS(ZizorirRecord, "Zizorir");
//   void define(ClassDef<ZizorirRecord>& c) {
//     c.doc("A ZizorIR as `GetZizorir` last described it.");
//     c.getter<&ZizorirRecord::id>("id");
//     c.method_and_twin<&get_zizorir, OnCancel::Abort>("get($self, zizorir_id)\n--\n\n`GetZizorir`.");
//     c.repr<&repr_of>();
//   }
//
// and the kit builds the heap type: module "zezoruzi", not subclassable, no instance __dict__ or
// weak references, read-only attributes, no construction unless a constructor is given.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/kit/callable.hpp"

namespace zz::py {

// True while the module's import registers its classes: a type that cannot be created then fails
// the import with the Python error instead of panicking.
extern bool g_registering;

// Allocates an instance of `type` and moves `value` into it.
template <class T>
PyObject* allocate_instance(PyTypeObject* type, T&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (!o) throw PythonError{};
  new (reinterpret_cast<Instance<std::remove_cvref_t<T>>*>(o)->storage)
      std::remove_cvref_t<T>(std::forward<T>(value));
  return o;
}

template <HasPyClass T>
PyObject* wrap(T value) {
  return allocate_instance(PyClass<T>::type(), std::move(value));
}

template <class T>
void dealloc_entry(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  guarded_unraisable([&] { value_of<T>(self)->~T(); });
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// What a getter reads: a data member, a member function without arguments, or a function of the
// held value.
template <class T, auto Get>
decltype(auto) read_attribute(const T& value) {
  if constexpr (std::is_member_object_pointer_v<decltype(Get)>) {
    return (value.*Get);
  } else if constexpr (std::is_member_function_pointer_v<decltype(Get)>) {
    return (value.*Get)();
  } else {
    return Get(value);
  }
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Reads `Get`, then each of `Then` from what the previous one gave; an absent optional on the
// way makes the whole reading absent.
template <class T, auto Get, auto... Then>
auto read_path(const T& value) {
  decltype(auto) first = read_attribute<T, Get>(value);
  using First = std::remove_cvref_t<decltype(first)>;
  if constexpr (sizeof...(Then) == 0) {
    return First(first);
  } else if constexpr (kIsOptional<First>) {
    using Rest = decltype(read_path<typename First::value_type, Then...>(*first));
    using Out = std::conditional_t<kIsOptional<Rest>, Rest, std::optional<Rest>>;
    if (!first) return Out{};
    return Out(read_path<typename First::value_type, Then...>(*first));
  } else {
    return read_path<First, Then...>(first);
  }
}

template <class T, auto Get, auto... Then>
PyObject* getter_entry(PyObject* self, void*) {
  return guarded([&] {
    if constexpr (sizeof...(Then) == 0) {
      return to_py(read_attribute<T, Get>(*value_of<T>(self)));
    } else {
      return to_py(read_path<T, Get, Then...>(*value_of<T>(self)));
    }
  });
}

template <class T, auto Fn>
PyObject* text_slot_entry(PyObject* self) {
  return guarded([&] { return to_py(std::string(Fn(*value_of<T>(self)))); });
}

template <class T, auto Fn>
Py_hash_t hash_entry(PyObject* self) {
  return Fn(*value_of<T>(self));
}

// Equality by the value's operator==; ordering is not offered.
template <HasPyClass T>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    switch (op) {
      case Py_EQ:
        if (!PyObject_TypeCheck(other, PyClass<T>::type())) Py_RETURN_NOTIMPLEMENTED;
        return PyBool_FromLong(*value_of<T>(self) == *value_of<T>(other));
      case Py_NE: {
        // Asks the interpreter, so the other object's own equality takes part.
        Ref eq = Ref::check(PyObject_RichCompare(self, other, Py_EQ));
        const int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) throw PythonError{};
        return PyBool_FromLong(!truth);
      }
      case Py_LT:
      case Py_LE:
      case Py_GT:
      case Py_GE:
        Py_RETURN_NOTIMPLEMENTED;
      default:
        panic("invalid compareop");
    }
  });
}

inline PyObject* self_iter_entry(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// __next__: the body answers the next item, or nothing at the end (a null with no exception set,
// which the interpreter takes as StopIteration without building one).
template <class T, auto Next>
PyObject* iternext_entry(PyObject* self) {
  return guarded([&]() -> PyObject* {
    std::optional<Ref> item = Next(self_arg<T, FnArg<Next, 0>>(self));
    return item ? item->release() : nullptr;
  });
}

// __anext__: the body answers the awaitable of the next item.
template <class T, auto Next>
PyObject* anext_entry(PyObject* self) {
  return guarded([&] { return Next(self_arg<T, FnArg<Next, 0>>(self)).release(); });
}

// Construction from the interpreter's (args, kwargs); the body returns the value or Result<value>.
template <class T, auto Fn>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const Params& p = ParamsOf<Fn, kConstructor, T>::get();
    PyObject* slots[kMaxParams];
    bind_tuple_dict(p, args, kwargs, slots);
    auto made = [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::tuple<std::remove_cvref_t<FnArg<Fn, I>>...> converted{
          convert_param<std::remove_cvref_t<FnArg<Fn, I>>>(slots[I], p.name_at(I))...};
      return Fn(std::move(std::get<I>(converted))...);
    }(std::make_index_sequence<fn_arity<Fn>>{});
    if constexpr (std::is_same_v<decltype(made), T>) {
      return allocate_instance(type, std::move(made));
    } else {
      if (!made) raise_failure(std::move(made).error());
      return allocate_instance(type, std::move(made).value());
    }
  });
}

// The `_async` twin's docstring, from the blocking method's "name(params)\n--\n\n...":
// "name_async(params)\n--\n\nThe awaitable twin of `name`.", then " " and `more` when given. Kept for
// the life of the process, like the tables that point at it.
const char* twin_doc(const char* method_doc, const char* more);
// The same for the awaitable twin of a constructor, from the class docstring "Name(params)\n--\n\n...":
// "create_async(params)\n--\n\nThe awaitable twin of `Name(params)`.", then " " and `more`.
const char* constructor_twin_doc(const char* class_doc, const char* more);

template <class T>
class ClassDef {
 public:
  explicit ClassDef(const char* name) : name_(name), qualified_(std::string("zezoruzi.") + name) {}

  // The class docstring; with a constructor it opens with the signature line.
  ZZ_DEFINITION ClassDef& doc(const char* text) {
    doc_ = text;
    return *this;
  }

  // A blocking method. `Drop` is what a signal that interrupts it does to its body: that of its
  // awaitable twin's cancellation.
  template <auto Fn, OnCancel Drop = OnCancel::Abort>
  ZZ_DEFINITION ClassDef& method(const char* doc) {
    methods_.push_back(method_row<Fn, true, T, Drop>(doc, name_, 0));
    return *this;
  }

  template <auto Fn>
  ZZ_DEFINITION ClassDef& static_method(const char* doc) {
    methods_.push_back(method_row<Fn, false, T>(doc, name_, METH_STATIC));
    return *this;
  }

  // The `_async` twin of a method: same body, run as a task behind a coroutine object.
  template <auto Fn, OnCancel Drop>
  ZZ_DEFINITION ClassDef& awaitable(const char* doc) {
    methods_.push_back(awaitable_row<Fn, Drop, true, T>(doc, name_, 0));
    return *this;
  }

  // A blocking method and its `_async` twin from one body: the twin's text signature is the
  // method's under the twin's name, its docstring says whose twin it is, then `more` if given.
  template <auto Fn, OnCancel Drop>
  ZZ_DEFINITION ClassDef& method_and_twin(const char* doc, const char* more = nullptr) {
    method<Fn, Drop>(doc);
    return awaitable<Fn, Drop>(twin_doc(doc, more));
  }

  // The static `create_async` twin of the constructor (declared after doc()), whose body returns
  // the awaitable of the value the constructor builds.
  template <auto Fn, OnCancel Drop>
  ZZ_DEFINITION ClassDef& constructor_twin(const char* more = nullptr) {
    return static_awaitable<Fn, Drop>(constructor_twin_doc(doc_, more));
  }

  template <auto Fn, OnCancel Drop>
  ZZ_DEFINITION ClassDef& static_awaitable(const char* doc) {
    methods_.push_back(awaitable_row<Fn, Drop, false, T>(doc, name_, METH_STATIC));
    return *this;
  }

  // A read-only attribute: a data member (`&T::id`), a member function without arguments, or a
  // function of the held value; a new Python value on every read. Further members reach into what
  // the first gives (`&T::build, &Build::size`), None when an optional on the way is empty.
  template <auto Get, auto... Then>
  ZZ_DEFINITION ClassDef& getter(const char* name, const char* doc = nullptr) {
    getset_.push_back({name, &getter_entry<T, Get, Then...>, nullptr, doc, nullptr});
    return *this;
  }

  template <auto Fn>
  ZZ_DEFINITION ClassDef& repr() {
    slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&text_slot_entry<T, Fn>)});
    return *this;
  }

  template <auto Fn>
  ZZ_DEFINITION ClassDef& str() {
    slots_.push_back({Py_tp_str, reinterpret_cast<void*>(&text_slot_entry<T, Fn>)});
    return *this;
  }

  template <auto Fn>
  ZZ_DEFINITION ClassDef& hash() {
    slots_.push_back({Py_tp_hash, reinterpret_cast<void*>(&hash_entry<T, Fn>)});
    return *this;
  }

  // The iterator protocol: __iter__ answers the object itself, __next__ the body's item or the end.
  template <auto Next>
  ZZ_DEFINITION ClassDef& iterator() {
    slots_.push_back({Py_tp_iter, reinterpret_cast<void*>(&self_iter_entry)});
    slots_.push_back({Py_tp_iternext, reinterpret_cast<void*>(&iternext_entry<T, Next>)});
    return *this;
  }

  // The async iterator protocol: __aiter__ answers the object itself, __anext__ the body's awaitable.
  template <auto Next>
  ZZ_DEFINITION ClassDef& async_iterator() {
    slots_.push_back({Py_am_aiter, reinterpret_cast<void*>(&self_iter_entry)});
    slots_.push_back({Py_am_anext, reinterpret_cast<void*>(&anext_entry<T, Next>)});
    return *this;
  }

  // == and != by the value's operator==; without hash() the class is unhashable.
  ZZ_DEFINITION ClassDef& equality() {
    slots_.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_entry<T>)});
    return *this;
  }

  // An int attribute of the class itself, read-only through instances like any other.
  ZZ_DEFINITION ClassDef& class_int(const char* name, long long value) {
    class_ints_.push_back({name, value});
    return *this;
  }

  // The body that builds the value; its parameters come from the signature line of doc().
  template <auto Fn>
  ZZ_DEFINITION ClassDef& constructor() {
    // Kept for the life of the process: the first construction parses it.
    const auto* sig = new std::string(std::string("__new__") + std::strchr(doc_, '('));
    describe_params<Fn, kConstructor, T>(sig->c_str(), name_, fn_arity<Fn>);
    slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&new_entry<T, Fn>)});
    constructible_ = true;
    return *this;
  }

  // Builds the type object; null with a Python exception set on failure. Called once per process.
  ZZ_DEFINITION PyTypeObject* create() {
    methods_.push_back({nullptr, nullptr, 0, nullptr});
    getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<T>)});
    slots_.push_back({Py_tp_methods, methods_.data()});
    slots_.push_back({Py_tp_getset, getset_.data()});
    if (doc_) slots_.push_back({Py_tp_doc, const_cast<char*>(doc_)});
    slots_.push_back({0, nullptr});
    unsigned flags = Py_TPFLAGS_DEFAULT;
    if (!constructible_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    spec_ = {qualified_.c_str(), static_cast<int>(sizeof(Instance<T>)), 0, flags, slots_.data()};
    PyObject* type = PyType_FromSpec(&spec_);
    for (const auto& [attr, value] : class_ints_) {
      PyObject* v = type ? PyLong_FromLongLong(value) : nullptr;
      if (!v || PyObject_SetAttrString(type, attr, v) < 0) {
        Py_XDECREF(v);
        Py_XDECREF(type);
        return nullptr;
      }
      Py_DECREF(v);
    }
    return reinterpret_cast<PyTypeObject*>(type);
  }

  const char* name() const { return name_; }

 private:
  const char* name_;
  std::string qualified_;
  const char* doc_ = nullptr;
  bool constructible_ = false;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyType_Slot> slots_;
  std::vector<std::pair<const char*, long long>> class_ints_;
  PyType_Spec spec_{};
};

[[noreturn]] void type_creation_failed(const char* name);

// Builds the type object of T from `define`; its definition is kept, like the type, until exit.
template <class T>
ZZ_DEFINITION PyTypeObject* class_type(void (*define)(ClassDef<T>&)) {
  auto* def = new ClassDef<T>(PyClass<T>::name);
  define(*def);
  PyTypeObject* t = def->create();
  if (!t) type_creation_failed(PyClass<T>::name);
  return t;
}

// The type object kept in `made`, made by `make` on first use. Making a type can let another
// thread run (a collection may run finalizers), and that thread may make the same type: the first
// one kept wins, so a class has one type object for the life of the process.
inline PyTypeObject* cached_type(std::atomic<PyTypeObject*>& made, PyTypeObject* (*make)()) {
  if (PyTypeObject* t = made.load(std::memory_order_acquire)) return t;
  PyTypeObject* t = make();
  PyTypeObject* kept = nullptr;
  if (made.compare_exchange_strong(kept, t, std::memory_order_acq_rel)) return t;
  Py_DECREF(t);
  return kept;
}

}  // namespace zz::py

// Declares that native type `Native` is the Python class `PyName`. The class file defines
// make_type(), which type() calls once, on first use; the type is kept for the life of the process.
#define ZZ_PY_CLASS(Native, PyName)                                                          \
  template <>                                                                                \
  struct zz::py::PyClass<Native> {                                                           \
    static constexpr const char* name = PyName;                                              \
    static PyTypeObject* type() { return ::zz::py::cached_type(made, &make_type); }          \
    ZZ_DEFINITION static PyTypeObject* make_type();                                          \
    static inline std::atomic<PyTypeObject*> made{nullptr};                                  \
  }
