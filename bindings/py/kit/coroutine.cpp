#include "bindings/py/kit/coroutine.hpp"

#include <utility>

#include "bindings/py/kit/convert.hpp"
#include "bindings/py/kit/exit_gate.hpp"
#include "bindings/py/kit/guard.hpp"
#include "bindings/py/kit/loop_inbox.hpp"
#include "platform/base/forced_unwind.hpp"

namespace zz::py {
namespace {

PyObject* close_gate_at_exit(PyObject*, PyObject*) {
  close_exit_gate();
  Py_RETURN_NONE;
}
PyMethodDef g_close_gate_def = {"_close_exit_gate", &close_gate_at_exit, METH_NOARGS, nullptr};


enum class State { Created, Waiting, Finished };

bool future_done(const Ref& future) {
  static PyObject* const done_name = interned("done");
  Ref done = Ref::check(PyObject_CallMethodObjArgs(future.get(), done_name, nullptr));
  return done.get() == Py_True;
}

struct Coroutine {
  std::string name;
  std::string qualname;
  std::unique_ptr<PendingOperation> operation;
  std::vector<Ref> keep_alive;
  Ref loop;
  std::shared_ptr<LoopWaiter> waiter = std::make_shared<LoopWaiter>();
  State state = State::Created;

  ~Coroutine() { finish(); }

  // Drops the operation (aborting or detaching its work) and every reference. The waiter's future
  // goes here, with the interpreter lock held: a runtime thread may hold the waiter a while longer.
  void finish() {
    state = State::Finished;
    operation.reset();
    keep_alive.clear();
    waiter->in_flight = Ref();
    waiter->future = Ref();
    loop = Ref();
  }
};

struct CoroutineObject {
  PyObject_HEAD
  Coroutine* coroutine;
};

Coroutine& coroutine_of(PyObject* self) { return *reinterpret_cast<CoroutineObject*>(self)->coroutine; }

PyObject* raise_stop_iteration(Ref value) {
  // StopIteration(value) made explicitly, so that a tuple result is not taken as arguments.
  Ref exc = Ref::check(PyObject_CallFunctionObjArgs(PyExc_StopIteration, value.get(), nullptr));
  PyErr_SetObject(PyExc_StopIteration, exc.get());
  return nullptr;
}

// One step: start on the first, then answer the result (`done` set) or yield the loop future to
// wait on. The result is returned, not raised: an asyncio task sends through am_send, which takes
// it as it is, with no exception made or thrown.
PyObject* step(PyObject* self, bool& done) {
  static PyObject* const create_future = interned("create_future");
  static PyObject* const future_blocking = interned("_asyncio_future_blocking");
  Coroutine& c = coroutine_of(self);
  if (c.state == State::Finished) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  try {
    const bool first = c.state == State::Created;
    if (first) {
      c.state = State::Waiting;
      c.loop = running_loop();
      c.waiter->future = Ref::check(PyObject_CallMethodObjArgs(c.loop.get(), create_future, nullptr));
      // The completion only queues the waiter in the loop's inbox: no interpreter lock is taken
      // on the runtime thread that finishes the work.
      std::weak_ptr<LoopWaiter> weak = c.waiter;
      c.operation->start([weak, inbox = LoopInbox::of(c.loop.get())] {
        if (auto waiter = weak.lock()) inbox->deliver(std::move(waiter));
      });
    }
    if (std::optional<Ref> result = c.operation->poll()) {
      c.finish();
      done = true;
      return result->release();
    }
    if (!first && future_done(c.waiter->future)) {
      // An operation that waits more than once: each wait gets a future of its own. The inbox
      // resolves the waiter's future as it is when the loop drains it, which is after this step,
      // so a wake-up the poll just registered resolves this one.
      c.waiter->future = Ref::check(PyObject_CallMethodObjArgs(c.loop.get(), create_future, nullptr));
    }
    // Tells the awaiting task to wait for this future, as asyncio's own futures do.
    if (PyObject_SetAttr(c.waiter->future.get(), future_blocking, Py_True) < 0) throw PythonError{};
    // The work that resolves the future is in flight now: the loop holds the waiting task until
    // the work delivers.
    c.waiter->in_flight = c.waiter->future;
    return Ref(c.waiter->future).release();
  } catch (const PythonError&) {
    c.finish();
    throw;
  } catch (...) {
    // The interpreter ending this thread while it finalizes: the lock is not held, so the
    // coroutine and what it holds are left as they are.
    if (is_forced_unwind()) throw;
    c.finish();  // a panic ends the coroutine too
    throw;
  }
}

// The iterator protocol's form of a step: the result is raised as StopIteration.
PyObject* step_raising(PyObject* self) {
  return guarded([&] {
    bool done = false;
    PyObject* out = step(self, done);
    return done ? raise_stop_iteration(Ref::steal(out)) : out;
  });
}

PyObject* coroutine_iternext(PyObject* self) { return step_raising(self); }

PyObject* coroutine_send(PyObject* self, PyObject*) { return step_raising(self); }

PySendResult coroutine_am_send(PyObject* self, PyObject*, PyObject** result) {
  bool done = false;
  *result = guarded([&] { return step(self, done); });
  if (*result == nullptr) return PYGEN_ERROR;
  return done ? PYGEN_RETURN : PYGEN_NEXT;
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
  Py_VISIT(c->loop.get());
  // Not `in_flight`: the loop's hold must stay unseen, so that the collector keeps the waiting
  // task alive.
  Py_VISIT(c->waiter->future.get());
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
    {Py_am_send, reinterpret_cast<void*>(&coroutine_am_send)},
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
      new Coroutine{name, qualname, std::move(operation), std::move(keep_alive), Ref(), std::make_shared<LoopWaiter>()};
  return o;
}

void install_exit_hook() {
  static bool installed = false;
  if (installed) return;
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref hook = Ref::check(PyCFunction_New(&g_close_gate_def, nullptr));
  Ref r = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  installed = true;
}

}  // namespace zz::py
