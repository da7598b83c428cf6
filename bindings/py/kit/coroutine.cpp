#include "bindings/py/kit/coroutine.hpp"

#include <atomic>
#include <utility>

#include "bindings/py/kit/convert.hpp"
#include "bindings/py/kit/guard.hpp"

namespace zz::py {
namespace {

std::atomic<bool> g_finalizing{false};

// The loop future a finished operation completes. Every field is read and written under the
// interpreter lock, by the coroutine's steps and by the wake callback alike.
struct WakeTarget {
  Ref loop;
  Ref future;
};

PyObject* resolve_future(PyObject*, PyObject* future) {
  // Runs on the loop's thread; the awaiting task may have been cancelled in the meantime.
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (done.get() == Py_False) {
    Ref r = Ref::steal(PyObject_CallMethod(future, "set_result", "O", Py_None));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}
PyMethodDef g_resolve_def = {"_resolve_future", &resolve_future, METH_O, nullptr};

PyObject* mark_finalizing(PyObject*, PyObject*) {
  g_finalizing.store(true);
  Py_RETURN_NONE;
}
PyMethodDef g_mark_finalizing_def = {"_mark_finalizing", &mark_finalizing, METH_NOARGS, nullptr};

// Called by the operation, on any thread, once its result is ready.
// A thread the interpreter does not know gets a thread state on its first wake-up and keeps it, so
// that later wake-ups only take the interpreter lock rather than building and tearing down a thread
// state each time.
void adopt_foreign_thread() {
  if (PyGILState_GetThisThreadState() != nullptr) return;
  PyGILState_Ensure();
  PyEval_SaveThread();
}

void wake(const std::shared_ptr<WakeTarget>& target) {
  if (g_finalizing.load()) return;
  adopt_foreign_thread();
  PyGILState_STATE gil = PyGILState_Ensure();
  if (target->future) {
    Ref resolve = Ref::steal(PyCFunction_New(&g_resolve_def, nullptr));
    Ref r;
    if (resolve) {
      r = Ref::steal(PyObject_CallMethod(target->loop.get(), "call_soon_threadsafe", "OO",
                                         resolve.get(), target->future.get()));
    }
    if (!r) PyErr_Clear();  // a closed loop has nobody left to wake
  }
  PyGILState_Release(gil);
}

enum class State { Created, Waiting, Finished };

struct Coroutine {
  std::string name;
  std::string qualname;
  std::unique_ptr<PendingOperation> operation;
  std::vector<Ref> keep_alive;
  std::shared_ptr<WakeTarget> target = std::make_shared<WakeTarget>();
  State state = State::Created;

  // Drops the operation (aborting or detaching its work) and every reference.
  void finish() {
    state = State::Finished;
    operation.reset();
    keep_alive.clear();
    target->future = Ref();
    target->loop = Ref();
  }
};

struct CoroutineObject {
  PyObject_HEAD
  Coroutine* coroutine;
};

Coroutine& coroutine_of(PyObject* self) { return *reinterpret_cast<CoroutineObject*>(self)->coroutine; }

[[noreturn]] void raise_stop_iteration(Ref value) {
  // StopIteration(value) made explicitly, so that a tuple result is not taken as arguments.
  Ref exc = Ref::check(PyObject_CallFunctionObjArgs(PyExc_StopIteration, value.get(), nullptr));
  PyErr_SetObject(PyExc_StopIteration, exc.get());
  throw PythonError{};
}

// One step: start on the first, then answer the result or yield the loop future to wait on.
PyObject* step(PyObject* self) {
  Coroutine& c = coroutine_of(self);
  if (c.state == State::Finished) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  try {
    if (c.state == State::Created) {
      c.state = State::Waiting;
      std::weak_ptr<WakeTarget> weak = c.target;
      c.operation->start([weak] {
        if (auto target = weak.lock()) wake(target);
      });
    }
    if (std::optional<Ref> result = c.operation->poll()) {
      Ref value = std::move(*result);
      c.finish();
      raise_stop_iteration(std::move(value));
    }
    if (!c.target->future) {
      Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
      c.target->loop = Ref::check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
      c.target->future = Ref::check(PyObject_CallMethod(c.target->loop.get(), "create_future", nullptr));
    }
    // Tells the awaiting task to wait for this future, as asyncio's own futures do.
    if (PyObject_SetAttrString(c.target->future.get(), "_asyncio_future_blocking", Py_True) < 0) {
      throw PythonError{};
    }
    return Ref(c.target->future).release();
  } catch (const PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) c.finish();
    throw;
  } catch (...) {
    c.finish();  // a panic ends the coroutine too
    throw;
  }
}

PyObject* coroutine_iternext(PyObject* self) {
  return guarded([&] { return step(self); });
}

PyObject* coroutine_send(PyObject* self, PyObject*) {
  return guarded([&] { return step(self); });
}

// throw(exc) or the older throw(type, value, traceback): the awaiting task was cancelled or the
// caller gave up; the operation is dropped and the exception goes on.
PyObject* coroutine_throw(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) throw PythonError{};
    coroutine_of(self).finish();
    if (PyExceptionInstance_Check(type)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
      PyErr_SetObject(type, value && value != Py_None ? value : nullptr);
    }
    throw PythonError{};
  });
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  return guarded([&] {
    coroutine_of(self).finish();
    Py_RETURN_NONE;
  });
}

PyObject* coroutine_await(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* get_name(PyObject* self, void*) {
  return guarded([&] { return to_py(coroutine_of(self).name); });
}

PyObject* get_qualname(PyObject* self, void*) {
  return guarded([&] { return to_py(coroutine_of(self).qualname); });
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  Coroutine* c = reinterpret_cast<CoroutineObject*>(self)->coroutine;
  if (!c) return 0;
  for (const Ref& r : c->keep_alive) Py_VISIT(r.get());
  Py_VISIT(c->target->loop.get());
  Py_VISIT(c->target->future.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int coroutine_clear(PyObject* self) {
  if (Coroutine* c = reinterpret_cast<CoroutineObject*>(self)->coroutine) c->finish();
  return 0;
}

void coroutine_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  guarded_unraisable([&] { delete std::exchange(reinterpret_cast<CoroutineObject*>(self)->coroutine, nullptr); });
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    {"send", &coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", &coroutine_throw, METH_VARARGS, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", &coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"__name__", &get_name, nullptr, nullptr, nullptr},
    {"__qualname__", &get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&coroutine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&coroutine_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&coroutine_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(&coroutine_iternext)},
    {Py_am_await, reinterpret_cast<void*>(&coroutine_await)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("A call of the native core, awaitable once.")},
    {0, nullptr},
};

PyType_Spec g_spec = {"zezoruzi.Coroutine", static_cast<int>(sizeof(CoroutineObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      g_slots};

PyTypeObject* coroutine_type() {
  static PyTypeObject* type = [] {
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    if (!t) throw PythonError{};
    return t;
  }();
  return type;
}

}  // namespace

PyObject* make_coroutine(const std::string& name, const std::string& qualname,
                         std::unique_ptr<PendingOperation> operation, std::vector<Ref> keep_alive) {
  PyTypeObject* type = coroutine_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (!o) throw PythonError{};
  reinterpret_cast<CoroutineObject*>(o)->coroutine =
      new Coroutine{name, qualname, std::move(operation), std::move(keep_alive)};
  return o;
}

bool interpreter_finalizing() { return g_finalizing.load(); }

void install_finalizing_guard() {
  static bool installed = false;
  if (installed) return;
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref hook = Ref::check(PyCFunction_New(&g_mark_finalizing_def, nullptr));
  Ref r = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  installed = true;
}

}  // namespace zz::py
