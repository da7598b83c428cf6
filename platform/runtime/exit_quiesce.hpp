// At process exit the C library runs its exit handlers (OpenSSL's cleanup among them) and the
// static destructors while the runtime's threads may still be running handlers that use what those
// tear down. So the runtime's exit handler, registered after the libraries it relies on have
// registered theirs (and therefore run before them), stops new handlers from starting and waits,
// for a bounded time, for the ones already running to end; the threads then wait to be ended with
// the process. Work still pending is abandoned, as it would have been anyway.
#pragma once

namespace zz::rt {

// Brackets one unit of runtime work (a handler, a queued job) on any thread that runs them. When
// the process is exiting, the constructor does not return: the thread waits for the end.
class WorkScope {
 public:
  WorkScope();
  ~WorkScope();
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;
};

// Brackets a call into a library whose own exit cleanup runs after the runtime's exit handler (the
// TLS library), on any thread, the interpreter's included. The handler closes the gate and waits for
// every call inside to leave, without limit, so what runs inside must end by itself in bounded time
// (reading files) and never wait for a lock or the interpreter. A thread that leaves, or arrives,
// once the process is exiting is not resumed: it would go on to use or free the library's objects
// during or after its cleanup. Only on the thread running the exit handlers does a late call return,
// not admitted, and the caller fails without touching the library.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
  bool admitted() const noexcept { return admitted_; }

 private:
  bool admitted_ = true;
};

// True once the exit handler has begun: loops that wait for work stop waiting.
bool exiting() noexcept;

// Registers the exit handler once; `stop_contexts` wakes and stops every thread waiting in an
// io_context so that none starts another handler.
void register_exit_quiesce(void (*stop_contexts)());

}  // namespace zz::rt
