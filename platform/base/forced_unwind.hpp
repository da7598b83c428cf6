// A thread ended from outside (pthread_exit, or the interpreter ending a daemon thread while it
// finalizes) unwinds with a forced unwind, which C++ sees as a foreign exception: `catch (...)` meets
// it and must rethrow it, since swallowing it aborts the process. It has no object: a handler that
// binds it (`catch (abi::__forced_unwind&)`) binds a null reference, which the undefined-behaviour
// sanitizer rightly reports. So a `catch (...)` asks this first, and rethrows when it answers true.
#pragma once

#include <exception>

namespace zz {

// Called inside a `catch (...)`: true for a foreign exception, the forced unwind among them, which
// libstdc++ cannot hand out as an exception_ptr.
inline bool is_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace zz
