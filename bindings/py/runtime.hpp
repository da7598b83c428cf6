// The bridge from a Python call to the shared runtime. A body that returns an awaitable is run to
// completion with the interpreter lock released (blocking methods); `awaitable_method` and
// `awaitable_function` make the `_async` twins, whose coroutine objects spawn the same body as a
// task. A body returning an awaitable must not keep references to its arguments or to `self`:
// the awaitable outlives the call (capture shared state by value). Memory that an argument's
// Python object owns (a BytesView) may be read in place: a twin's task holds the arguments until
// it has ended, even when its coroutine is dropped first.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bindings/py/kit/callable.hpp"
#include "bindings/py/kit/coroutine.hpp"
#include "bindings/py/kit/exit_gate.hpp"
#include "bindings/py/kit/loop_inbox.hpp"
#include "bindings/py/kit/signals.hpp"
#include "platform/runtime/block_on.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/task.hpp"

namespace zz::py {

// Releases the interpreter lock for the life of the scope; takes it back on every way out, unless
// the interpreter began to exit meanwhile (see exit_gate.hpp).
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() noexcept(false) { reenter_interpreter(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // The calling thread's state, for a step of the work that takes the lock back on this thread.
  PyThreadState* state() const { return state_; }

 private:
  PyThreadState* state_;
};

// Runs `op` on the shared runtime with the interpreter lock released; a panic unwinds from here.
// On the main thread a Python signal handler that raises stops it (see signals.hpp), and what the
// handler raised is raised from here, as PythonError.
template <class T>
T block_on(boost::asio::awaitable<T> op) {
  RaisedBySignal raised;  // declared first: its references are let go with the lock held
  const bool interruptible = on_signal_thread();
  std::optional<InterruptibleCall> call;
  if (interruptible) call.emplace(raised);
  const bool runs_on = runs_on_when_interrupted();
  std::string note;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> answer;
  {
    GilReleased released;
    auto handler_raised = [state = released.state(), &raised] { return signal_handler_raised(state, raised); };
    const rt::Interruption interruption{kSignalCheckPeriod, handler_raised, runs_on};
    try {
      if constexpr (std::is_void_v<T>) {
        rt::block_on(std::move(op), interruptible ? &interruption : nullptr);
        answer.emplace(true);
      } else {
        answer.emplace(rt::block_on(std::move(op), interruptible ? &interruption : nullptr));
      }
    } catch (rt::Interrupted& interrupted) {
      note = std::move(interrupted.note);
    }
  }
  // A call that ended before its next check still raises what a callback handed it.
  if (answer && !(call && call->handed())) {
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(*answer);
    }
  }
  raised.restore(note);
  throw PythonError{};
}

// Takes an asynchronous mutex from a synchronous Python call: at once when it is free, without
// releasing the interpreter lock; otherwise waiting on the runtime with the lock released.
inline rt::AsyncMutex::Guard lock_blocking(rt::AsyncMutex& mutex) {
  if (auto guard = mutex.try_lock()) return std::move(*guard);
  return py::block_on(mutex.lock());
}

template <class R>
struct ToPy<boost::asio::awaitable<R>> {
  static PyObject* convert(boost::asio::awaitable<R> op) {
    if constexpr (std::is_void_v<R>) {
      block_on(std::move(op));
      Py_RETURN_NONE;
    } else {
      return to_py(block_on(std::move(op)));
    }
  }
};

template <auto Fn>
using AwaitedType = typename FnResult<Fn>::value_type;

// A task stops only at its next suspension point, so the work of a dropped coroutine may still use
// objects in place (a write reading a bytes object's buffer, say). The owned references in
// `objects` are kept until the task has truly ended, then released on the loop's thread. The lock
// is held.
template <class T>
void hold_until_finished(const rt::JoinHandle<T>& task, const std::shared_ptr<LoopInbox>& inbox,
                         std::vector<PyObject*> objects) {
  task.on_complete([inbox, objects = std::move(objects)]() mutable { inbox->release_later(std::move(objects)); });
}

// Converts the arguments a coroutine object holds (self first, when it has one) and calls the body.
template <class T, auto Fn, bool HasSelf, std::size_t... I>
FnResult<Fn> call_with_held(const Params& params, const std::vector<PyObject*>& objects, std::index_sequence<I...>) {
  constexpr std::size_t offset = HasSelf ? 1 : 0;
  std::tuple<std::remove_cvref_t<FnArg<Fn, I + offset>>...> converted{
      convert_param<std::remove_cvref_t<FnArg<Fn, I + offset>>>(objects[I + offset], params.name_at(I))...};
  if constexpr (HasSelf) {
    return Fn(self_arg<T, FnArg<Fn, 0>>(objects[0]), std::move(std::get<I>(converted))...);
  } else {
    return Fn(std::move(std::get<I>(converted))...);
  }
}

// The task behind one coroutine object, whatever its method: spawns the body on the first step,
// answers its outcome, and when dropped before the task ended aborts or detaches it as the method
// was made to.
class SpawnedOperationBase : public PendingOperation {
 public:
  ~SpawnedOperationBase() override;
  void start(std::function<void()> wake) final;
  std::optional<Ref> poll() final;

 protected:
  SpawnedOperationBase(const Params& params, std::vector<PyObject*> objects, OnCancel drop)
      : params_(params), objects_(std::move(objects)), drop_(drop) {}

  // Converts the held arguments and adds the body's task to the loop's submissions (`opened`: see
  // SubmissionQueue::spawn); a conversion failure throws PythonError.
  virtual std::shared_ptr<rt::detail::TaskCore> spawn_body(rt::SubmissionQueue& submissions, bool& opened) = 0;
  // The finished task's value for Python (what it threw is raised); nothing once it was taken.
  virtual std::optional<Ref> take_value(rt::detail::TaskCore& task) = 0;

  const Params& params_;
  std::vector<PyObject*> objects_;  // self then the slots; kept alive by the coroutine object

 private:
  OnCancel drop_;
  std::shared_ptr<LoopInbox> inbox_;
  std::shared_ptr<rt::detail::TaskCore> task_;
};

// What depends on the body's value alone, shared by every method that answers one.
template <class Value>
class SpawnedValueOperation : public SpawnedOperationBase {
 protected:
  using SpawnedOperationBase::SpawnedOperationBase;

  std::optional<Ref> take_value(rt::detail::TaskCore& task) final {
    auto value = static_cast<rt::detail::TaskState<Value>&>(task).take_value();
    if (!value) return std::nullopt;
    if constexpr (std::is_void_v<Value>) {
      return Ref::borrow(Py_None);
    } else {
      return Ref::check(to_py(std::move(*value)));
    }
  }
};

// One method's part: converts the held arguments and calls the body.
template <class T, auto Fn, bool HasSelf>
class SpawnedOperation final : public SpawnedValueOperation<AwaitedType<Fn>> {
 public:
  SpawnedOperation(const Params& params, std::vector<PyObject*> objects, OnCancel drop)
      : SpawnedValueOperation<AwaitedType<Fn>>(params, std::move(objects), drop) {}

 private:
  std::shared_ptr<rt::detail::TaskCore> spawn_body(rt::SubmissionQueue& submissions, bool& opened) override {
    return submissions.spawn_state(
        call_with_held<T, Fn, HasSelf>(this->params_, this->objects_,
                                       std::make_index_sequence<fn_arity<Fn> - (HasSelf ? 1 : 0)>{}),
        opened);
  }
};

// A body answering `std::unique_ptr<PendingOperation>` makes an operation that runs on the loop's
// thread, step by step, instead of one task: it may wait more than once (see coroutine.hpp).
template <auto Fn>
inline constexpr bool kPolledBody = std::is_same_v<FnResult<Fn>, std::unique_ptr<PendingOperation>>;

// Converts the held arguments on the first step and hands the steps to the operation the body
// makes from them.
class ConvertedOperationBase : public PendingOperation {
 public:
  void start(std::function<void()> wake) final;
  std::optional<Ref> poll() final { return inner_->poll(); }

 protected:
  ConvertedOperationBase(const Params& params, std::vector<PyObject*> objects)
      : params_(params), objects_(std::move(objects)) {}

  // Converts the held arguments and makes the operation; a conversion failure throws PythonError.
  virtual std::unique_ptr<PendingOperation> make() = 0;

  const Params& params_;
  std::vector<PyObject*> objects_;

 private:
  std::unique_ptr<PendingOperation> inner_;
};

template <class T, auto Fn, bool HasSelf>
class ConvertedOperation final : public ConvertedOperationBase {
 public:
  ConvertedOperation(const Params& params, std::vector<PyObject*> objects, OnCancel)
      : ConvertedOperationBase(params, std::move(objects)) {}

 private:
  std::unique_ptr<PendingOperation> make() override {
    return call_with_held<T, Fn, HasSelf>(params_, objects_,
                                          std::make_index_sequence<fn_arity<Fn> - (HasSelf ? 1 : 0)>{});
  }
};

// Makes the operation of one coroutine object from its held arguments.
using MakeOperation = std::unique_ptr<PendingOperation> (*)(const Params&, std::vector<PyObject*>, OnCancel);

template <class Op>
std::unique_ptr<PendingOperation> make_operation(const Params& params, std::vector<PyObject*> objects,
                                                 OnCancel drop) {
  return std::make_unique<Op>(params, std::move(objects), drop);
}

// Binds a twin's call and returns its coroutine object (`self` is null for a module function);
// conversion waits for the first await.
PyObject* awaitable_call(const Params& (*params)(), MakeOperation make, OnCancel drop, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <class T, auto Fn, OnCancel Drop, bool HasSelf>
PyObject* awaitable_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Op = std::conditional_t<kPolledBody<Fn>, ConvertedOperation<T, Fn, HasSelf>, SpawnedOperation<T, Fn, HasSelf>>;
  return awaitable_call(&ParamsOf<Fn, kAwaitableKind<Drop>, T>::get, &make_operation<Op>, Drop,
                        HasSelf ? self : nullptr, args, nargs, kwnames);
}

template <auto Fn, OnCancel Drop, bool HasSelf, class T>
ZZ_DEFINITION PyMethodDef awaitable_row(const char* doc, const char* cls_name, int flags_extra) {
  static const std::string name = Params::name_of(doc);
  describe_params<Fn, kAwaitableKind<Drop>, T>(doc, cls_name, fn_arity<Fn> - (HasSelf ? 1 : 0));
  return {name.c_str(), as_cfunction(&awaitable_entry<T, Fn, Drop, HasSelf>),
          METH_FASTCALL | METH_KEYWORDS | flags_extra, doc};
}

// A module function's `_async` twin.
template <auto Fn, OnCancel Drop>
ZZ_DEFINITION PyMethodDef* awaitable_function_def(const char* doc) {
  static PyMethodDef def = awaitable_row<Fn, Drop, false, void>(doc, nullptr, 0);
  claim_body<Fn, kAwaitableKind<Drop>, void>(doc);
  return &def;
}

}  // namespace zz::py
