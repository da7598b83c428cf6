#include "bindings/py/kit/loop_inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace zz::py {
namespace {

constexpr const char* kCapsuleName = "zezoruzi.LoopInbox";

// The inboxes of the loops alive now, by loop; read and written with the interpreter lock held.
// An entry goes when its loop is collected (a weak reference's callback): the loop's reader holds
// the inbox until then, and operations still running hold it until they have delivered.
struct Registered {
  Ref weak_loop;  // a weak reference whose callback removes the entry
  std::shared_ptr<LoopInbox> inbox;
  Ref flush;  // the callback that flushes the inbox's submissions
};
std::unordered_map<PyObject*, Registered>& registry() {
  static auto* loops = new std::unordered_map<PyObject*, Registered>();
  return *loops;
}

std::shared_ptr<LoopInbox>& inbox_in(PyObject* capsule) {
  return *static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

void release_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* drain_entry(PyObject* capsule, PyObject*) {
  try {
    inbox_in(capsule)->drain();
  } catch (const PythonError&) {
    return nullptr;
  }
  Py_RETURN_NONE;
}
PyMethodDef g_drain_def = {"_zezoruzi_drain", &drain_entry, METH_NOARGS, nullptr};

PyObject* flush_entry(PyObject* capsule, PyObject*) {
  inbox_in(capsule)->submissions().flush();
  Py_RETURN_NONE;
}
PyMethodDef g_flush_def = {"_zezoruzi_flush", &flush_entry, METH_NOARGS, nullptr};

PyObject* forget_loop(PyObject* key, PyObject*) {
  auto found = registry().find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (found != registry().end()) {
    found->second.inbox->orphan();
    registry().erase(found);
  }
  Py_RETURN_NONE;
}
PyMethodDef g_forget_def = {"_zezoruzi_forget_loop", &forget_loop, METH_O, nullptr};


// asyncio.InvalidStateError, looked up once.
PyObject* invalid_state_error() {
  static PyObject* const type = [] {
    Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
    return Ref::check(PyObject_GetAttrString(asyncio.get(), "InvalidStateError")).release();
  }();
  return type;
}

void resolve(const Ref& future) {
  static PyObject* const set_result_name = interned("set_result");
  PyObject* const invalid_state = invalid_state_error();  // looked up before any error is set
  PyObject* set = PyObject_CallMethodObjArgs(future.get(), set_result_name, Py_None, nullptr);
  if (set != nullptr) {
    Py_DECREF(set);
    return;
  }
  // The awaiting task was cancelled in the meantime, leaving the future done: asking first would
  // cost every completion a call for what is rare.
  if (PyErr_ExceptionMatches(invalid_state)) {
    PyErr_Clear();
    return;
  }
  throw PythonError{};
}

}  // namespace

std::shared_ptr<LoopInbox> LoopInbox::of(PyObject* loop) {
  auto found = registry().find(loop);
  if (found != registry().end()) return found->second.inbox;

  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) raise(PyExc_OSError, std::string("could not make an eventfd for the event loop: ") + std::strerror(errno));
  auto inbox = std::make_shared<LoopInbox>(fd);

  Ref capsule = Ref::check(PyCapsule_New(new std::shared_ptr<LoopInbox>(inbox), kCapsuleName, &release_capsule));
  Ref reader = Ref::check(PyCFunction_New(&g_drain_def, capsule.get()));
  Ref flush = Ref::check(PyCFunction_New(&g_flush_def, capsule.get()));
  Ref key = Ref::check(PyLong_FromVoidPtr(loop));
  Ref forget = Ref::check(PyCFunction_New(&g_forget_def, key.get()));
  Ref weak = Ref::steal(PyWeakref_NewRef(loop, forget.get()));
  if (!weak) {
    // A loop type without weak references: the entry then holds the loop itself, so that no other
    // loop can come to live at its address and find this inbox.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyErr_Clear();
    weak = Ref::borrow(loop);
  }
  Ref::check(PyObject_CallMethod(loop, "add_reader", "iO", fd, reader.get()));
  registry().insert_or_assign(loop, Registered{std::move(weak), inbox, std::move(flush)});
  return inbox;
}

Ref running_loop() {
  // asyncio.get_running_loop, looked up once.
  static PyObject* get_running_loop = [] {
    Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
    return Ref::check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release();
  }();
  return Ref::check(PyObject_CallNoArgs(get_running_loop));
}

std::shared_ptr<LoopInbox> LoopInbox::of_running_loop() { return of(running_loop().get()); }

LoopInbox::~LoopInbox() { ::close(fd_); }

void LoopInbox::flush_at_turn_end() {
  static PyObject* const call_soon = interned("call_soon");
  Ref loop = running_loop();
  auto found = registry().find(loop.get());
  if (found != registry().end() && found->second.inbox.get() == this) {
    if (PyObject* handle = PyObject_CallMethodObjArgs(loop.get(), call_soon, found->second.flush.get(), nullptr)) {
      Py_DECREF(handle);
      return;
    }
    // A closed loop refuses callbacks; the calls then go now rather than never.
    PyErr_Clear();
  }
  submissions().flush();
}

void LoopInbox::deliver(std::shared_ptr<LoopWaiter> waiter) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    was_empty = ready_.empty() && releases_.empty();
    ready_.push_back(std::move(waiter));
  }
  if (was_empty) poke();
}

void LoopInbox::release_later(std::vector<PyObject*> objects) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (!orphaned_) {
      was_empty = ready_.empty() && releases_.empty();
      releases_.insert(releases_.end(), objects.begin(), objects.end());
      objects.clear();
    }
  }
  if (objects.empty()) {
    if (was_empty) poke();
    return;
  }
  // No loop will drain them: what they keep (a listener behind a tunnel's object, say) would stay
  // for the life of the process.
  auto release = [&] {
    for (PyObject* o : objects) Py_DECREF(o);
  };
  if (!with_interpreter_lock_on_any_thread(release)) {
    for (std::size_t i = 0; i < objects.size(); ++i) count_reference_left();
  }
}

void LoopInbox::orphan() {
  std::vector<PyObject*> releases;
  {
    std::lock_guard lock(mutex_);
    orphaned_ = true;
    releases.swap(releases_);
  }
  for (PyObject* o : releases) Py_DECREF(o);
}

void LoopInbox::poke() {
  const std::uint64_t one = 1;
  // Fails only when the counter is saturated, and then the loop is woken anyway.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void LoopInbox::drain() {
  // The counter is reset before the list is taken: a delivery that lands in between pokes again,
  // so nothing is left waiting for a poke that was already consumed.
  std::uint64_t pokes = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &pokes, sizeof pokes);
  std::vector<std::shared_ptr<LoopWaiter>> ready;
  std::vector<PyObject*> releases;
  {
    std::lock_guard lock(mutex_);
    ready.swap(ready_);
    releases.swap(releases_);
  }
  for (PyObject* o : releases) Py_DECREF(o);
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (!ready[i]->future) continue;
    // Let go only once the future is resolved: the loop's ready queue then holds the task it wakes.
    Ref held = std::move(ready[i]->in_flight);
    try {
      resolve(ready[i]->future);
    } catch (const PythonError&) {
      // A future that cannot be resolved belongs to a loop that is going away; the others still
      // get theirs.
      PyErr_WriteUnraisable(ready[i]->future.get());
    }
  }
}

}  // namespace zz::py
