// Boost.Beast and Boost.URL keep each error category in a function-local static, built on first use
// and destroyed among the process's exit handlers in the reverse order of building. A category first
// used on a runtime thread after the runtime registered its exit handler would be destroyed before
// that handler has stopped the runtime's threads, which may still be making error codes of it.
#pragma once

namespace zz::boostimpl {

// Builds every such category, so that each outlives an exit handler registered afterwards. Asio's
// own categories need nothing: its headers build them when the library is loaded.
void build_error_categories();

}  // namespace zz::boostimpl
