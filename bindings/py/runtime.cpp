#include "bindings/py/runtime.hpp"

namespace zz::py {

SpawnedOperationBase::~SpawnedOperationBase() {
  if (!task_ || task_->finished()) return;
  if (drop_ == OnCancel::Abort) task_->abort();
  // Its batch may wait for a turn of a loop that stopped: sent now, the task runs (or, aborted, ends)
  // and lets go of what it holds.
  inbox_->submissions().flush();
  // The body may read its arguments in place until the task ends. (An optional argument not given
  // has no object.)
  std::vector<PyObject*> held;
  for (PyObject* o : objects_) {
    if (o) held.push_back(Ref::borrow(o).release());
  }
  task_->on_complete([inbox = inbox_, held = std::move(held)]() mutable { inbox->release_later(std::move(held)); });
}

void SpawnedOperationBase::start(std::function<void()> wake) {
  inbox_ = LoopInbox::of_running_loop();
  bool opened = false;
  task_ = spawn_body(inbox_->submissions(), opened);
  if (opened) inbox_->flush_at_turn_end();
  task_->on_complete(std::move(wake));
}

std::optional<Ref> SpawnedOperationBase::poll() {
  if (!task_->finished()) return std::nullopt;
  return take_value(*task_);
}

void ConvertedOperationBase::start(std::function<void()> wake) {
  inner_ = make();
  inner_->start(std::move(wake));
}

PyObject* awaitable_call(const Params& (*params)(), MakeOperation make, OnCancel drop, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Params& p = params();
    PyObject* slots[kMaxParams];
    bind_vectorcall(p, args, static_cast<std::size_t>(nargs), kwnames, slots);
    std::vector<Ref> keep;
    std::vector<PyObject*> objects;
    if (self) objects.push_back(self);
    objects.insert(objects.end(), slots, slots + p.size());
    for (PyObject* o : objects) keep.push_back(Ref::borrow(o));
    return make_coroutine(p.func_name, p.qualname, make(p, std::move(objects), drop), std::move(keep));
  });
}

}  // namespace zz::py
