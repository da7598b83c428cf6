// OutputChunk, Gap and Exit: the items of an exec's event stream, immutable records.
#include "bindings/py/exec/exec_stream.hpp"
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/repr.hpp"

namespace zz::py {

namespace {

using session::ExitEvent;
using session::GapEvent;
using session::OutputEvent;

// Marks output decoded straight into a bytes object, which `data` then hands out as it is.
constexpr char kChunkBytes = 0;

// When decode_chunk already built a bytes object for this chunk, the tag address of kChunkBytes
// finds it and that same object is handed out on every access. Otherwise each access copies the
// view into a new bytes object.
Ref chunk_data(const OutputEvent& e) {
  if (void* owner = e.bytes.owner_if(&kChunkBytes)) return Ref::borrow(static_cast<PyObject*>(owner));
  const std::string_view bytes = e.bytes.view();
  return Ref::check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}
std::string_view chunk_kind(const OutputEvent&) { return "output"; }
std::string_view chunk_stream(const OutputEvent& e) { return session::output_side_name(e.stream); }
// One past the chunk's last byte, the offset a resumed stream starts from: a chunk at offset 100
// holding 28 bytes ends at 128.
std::uint64_t chunk_end(const OutputEvent& e) { return e.offset + e.bytes.size(); }
// Decoded again on each call. The "replace" handler puts U+FFFD in place of invalid UTF-8, so bad
// bytes give odd text instead of an exception.
Ref chunk_text(const OutputEvent& e) {
  const std::string_view bytes = e.bytes.view();
  return Ref::check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}
std::string chunk_repr(const OutputEvent& e) {
  return codec::cat("OutputChunk(stream=", repr_text(chunk_stream(e)), ", offset=", e.offset,
                    ", len=", e.bytes.size(), ")");
}

std::string_view gap_kind(const GapEvent&) { return "gap"; }
// Clamped to zero rather than letting the unsigned subtraction wrap: from 10 to 40 gives 30, and
// from 40 to 10 gives 0, not a huge count.
std::uint64_t gap_size(const GapEvent& g) { return g.to > g.from ? g.to - g.from : 0; }
std::string event_gap_repr(const GapEvent& g) { return codec::cat("Gap(start=", g.from, ", end=", g.to, ")"); }

std::string_view exit_kind(const ExitEvent&) { return "exit"; }
// Formats a present value for repr_optional, which prints None for an empty one.
std::string event_show_int(std::int32_t v) { return codec::cat(v); }
std::string exit_repr(const ExitEvent& e) {
  return codec::cat("Exit(exit_code=", repr_optional(e.exit_code, event_show_int),
                    ", signal=", repr_optional(e.signal, event_show_int), ", offset=", e.offset, ")");
}

// The getters read the event directly; `kind` is a fixed tag, so each of the three event classes
// can be told apart without isinstance.
ZZ_DEFINITION void define_chunk(ClassDef<OutputEvent>& c) {
  c.doc("Output bytes, with the offset they start at.\n"
        "\n"
        "`data` is `bytes` and not `str`: exec output is arbitrary bytes, and a decode here\n"
        "would be a lossy step the caller cannot see. `end` is where a cursor resumes.");
  c.getter<&chunk_kind>("kind", "`\"output\"` \xe2\x80\x94 the tag beside `isinstance`, so a caller can branch either way.");
  c.getter<&chunk_stream>("stream",
                          "`\"stdout\"` or `\"stderr\"`. Both share one offset space, so a caller holds one\n"
                          "cursor rather than two that can disagree about ordering.");
  // The raw offset in the shared stdout/stderr byte space, with no adjustment.
  c.getter<&OutputEvent::offset>("offset");
  c.getter<&chunk_data>("data");
  c.getter<&chunk_end>("end", "One past this chunk's last byte: `offset + len(data)`.");
  c.method<&chunk_text>("text($self)\n--\n\n"
                        "The bytes as text, replacing anything undecodable.\n"
                        "\n"
                        "A method rather than a getter on `data`, so the lossy step is a call a reader sees\n"
                        "\xe2\x80\x94 the same reasoning as the core's `break_even_seconds_f64`.");
  c.repr<&chunk_repr>();
}

ZZ_DEFINITION void define_gap(ClassDef<GapEvent>& c) {
  c.doc("A byte range that is gone for good \xe2\x80\x94 the replay ring evicted it, or this subscriber\n"
        "lagged the live channel.\n"
        "\n"
        "A typed event rather than a log line, because the alternative is reading a truncated\n"
        "log as a complete one. `start` is inclusive and `end` exclusive, so `end` is where a\n"
        "cursor resumes.");
  c.getter<&gap_kind>("kind");
  c.getter<&GapEvent::from>("start");
  c.getter<&GapEvent::to>("end");
  c.getter<&gap_size>("size");
  c.repr<&event_gap_repr>();
}

ZZ_DEFINITION void define_exit(ClassDef<ExitEvent>& c) {
  c.doc("The terminal event. Its **absence** is what distinguishes a cut connection from a\n"
        "finished command \xe2\x80\x94 the byte sequences are otherwise identical.");
  c.getter<&exit_kind>("kind");
  c.getter<&ExitEvent::exit_code>("exit_code");
  c.getter<&ExitEvent::signal>("signal");
  c.getter<&ExitEvent::offset>("offset",
                               "Total bytes published. A total rather than a position to resume at, which is why\n"
                               "`Exit` has no `end` getter while `Output` and `Gap` both do.");
  c.getter<&ExitEvent::timed_out>("timed_out", "True when the remote execution deadline expired.");
  c.getter<&ExitEvent::truncated>("truncated");
  c.getter<&ExitEvent::writers_may_be_alive>("writers_may_be_alive");
  c.repr<&exit_repr>();
}

}  // namespace

// An empty base64 field means the bytes are already decoded, or there are none, so the event is
// left as it is. Otherwise a bytes object of the decoded size is allocated with no contents and
// the output is decoded straight into its buffer. If decoding fails, raise_error throws while
// `object` still holds the reference, so the object is released.
void decode_chunk(OutputEvent& event) {
  if (event.base64.size() == 0) return;
  const std::size_t size = session::output_size(event);
  Ref object = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  char* data = PyBytes_AsString(object.get());
  if (auto decoded = session::decode_output_into(event, data); !decoded) raise_error(std::move(decoded).error());
  // Released with the interpreter lock held: by the chunk's own deallocation, or here on failure.
  std::shared_ptr<void> owner = shared_reference(object.release());
  // The tag lets chunk_data find this exact bytes object again, and the shared owner keeps it
  // alive for as long as the event's bytes are in use.
  event.bytes = Bytes::lent(std::move(owner), &kChunkBytes, reinterpret_cast<unsigned char*>(data), size);
  // Clearing the encoded form makes a second call on the same event return early.
  event.base64 = Bytes();
}

PyTypeObject* PyClass<OutputEvent>::make_type() { return class_type<OutputEvent>(define_chunk); }
PyTypeObject* PyClass<GapEvent>::make_type() { return class_type<GapEvent>(define_gap); }
PyTypeObject* PyClass<ExitEvent>::make_type() { return class_type<ExitEvent>(define_exit); }

// The three event classes are added in the order the exec group lists them.
ZZ_DEFINITION void register_exec_events(Registrar& r) {
  r.add_class<ExitEvent>();
  r.add_class<GapEvent>();
  r.add_class<OutputEvent>();
}

}  // namespace zz::py
