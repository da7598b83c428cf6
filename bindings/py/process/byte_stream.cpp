// ByteStream: one side of a spawned exec's output, iterated blocking or awaited.
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/process/process.hpp"

namespace zz::py {

namespace {

// Turns one receive into its Python value: an empty optional is the end of the side, which the
// iterator reports as StopIteration, and an error item is raised as its Python exception.
std::optional<Ref> side_item_to_python(std::optional<session::SideItem> item) {
  if (!item) return std::nullopt;
  if (!*item) raise_error(std::move(*item).error());
  session::OutputEvent& output = **item;
  // A non-empty `base64` means the event was left encoded, as `start_exec_process` asks; the bytes
  // object is allocated at the decoded size from `output_size` and filled in place, so no
  // intermediate buffer is made.
  if (output.base64.size() != 0) {
    // Decoded straight into the bytes object handed out.
    Ref object = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(session::output_size(output))));
    if (auto decoded = session::decode_output_into(output, PyBytes_AsString(object.get())); !decoded) {
      raise_error(std::move(decoded).error());
    }
    return object;
  }
  // An event that is not encoded has its raw bytes copied into a new bytes object.
  const std::string_view bytes = output.bytes.view();
  return Ref::check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// Blocks on the shared receiver for the `for` form; `anext_chunk` answers the awaitable for `async
// for`, and both convert through `side_item_to_python`.
std::optional<Ref> next_chunk(const ByteStream& self) {
  return next_blocking<session::SideItem, &side_item_to_python>(self.receiver);
}

Ref anext_chunk(const ByteStream& self) {
  return next_awaitable<session::SideItem, &side_item_to_python>(self.receiver);
}

ZZ_DEFINITION void define(ClassDef<ByteStream>& c) {
  c.doc("One side of a spawned exec's output, as an iterator of `bytes`.\n"
        "\n"
        "Ends with `StopIteration` after the command's `exit`, and raises the error that ended the\n"
        "side otherwise: a gap under the default policy, or a failure the stream couldn't reconnect\n"
        "through. `receiver` sits behind the runtime's asynchronous mutex for `ExecStream`'s\n"
        "reason: a receive needs exclusive access, and the lock is held across one receive only,\n"
        "never across a Python callback.");
  c.iterator<&next_chunk>();
  c.async_iterator<&anext_chunk>();
}

// The awaitable type converts with the same function as the blocking iterator, so both forms see
// the same values and errors.
ZZ_DEFINITION void define_next(ClassDef<ByteStreamNext>& c) {
  define_next_item<session::SideItem, &side_item_to_python>(
      c, "The awaitable `ByteStream.__anext__` answers, for `ExecStreamNext`'s reason. Not in the\n"
         "module either.");
}

}  // namespace

PyTypeObject* PyClass<ByteStream>::make_type() { return class_type<ByteStream>(define); }
PyTypeObject* PyClass<ByteStreamNext>::make_type() { return class_type<ByteStreamNext>(define_next); }

}  // namespace zz::py
