// A test-only module that exposes the binding kit's converters, binding and error translation
// directly, so their behaviour is tested without going through a whole class.
#include <filesystem>
#include <optional>

#include "bindings/py/args.hpp"
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/errors.hpp"
#include "bindings/py/kit/coroutine.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "tests/python/testkit/bridge.hpp"
#include "tests/python/testkit/built_image_probes.hpp"
#include "tests/python/testkit/control_probes.hpp"
#include "tests/python/testkit/provision_probes.hpp"
#include "tests/python/testkit/image_flow_probes.hpp"
#include "tests/python/testkit/image_probes.hpp"
#include "tests/python/testkit/sandbox_probes.hpp"
#include "platform/base/panic.hpp"
#include "platform/net/tls.hpp"

namespace zz::py {
namespace {

// Each echo function returns its argument unchanged, so a test sees the value after conversion
// into C++ and back out.
std::string text(std::string v) { return v; }
double real(double v) { return v; }
bool flag(bool v) { return v; }
std::uint16_t u16(std::uint16_t v) { return v; }
std::uint32_t u32(std::uint32_t v) { return v; }
std::uint64_t u64(std::uint64_t v) { return v; }
Ref bytes_view(BytesView v) {
  return Ref::check(PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size())));
}
std::vector<std::uint8_t> byte_string(std::vector<std::uint8_t> v) { return v; }
std::vector<std::string> text_list(std::vector<std::string> v) { return v; }
TextMap text_map(TextMap v) { return v; }
std::string path(std::filesystem::path v) { return v.string(); }
std::optional<std::string> optional_text(std::optional<std::string> v) { return v; }
// Reports whether the argument was passed at all: "absent" when left out, even though the
// signature shows False.
std::string defaulted_flag(Defaulted<bool> v) { return v.given ? (*v.given ? "True" : "False") : "absent"; }
// "O" adds its own reference, so limit_object keeps the None or int alive until the tuple exists.
// The bool from PyBool_FromLong is a new reference that N steals.
Ref literal_defaults(std::uint32_t count, double ratio, std::string text, bool flag, std::optional<std::uint32_t> limit) {
  Ref limit_object = Ref::check(to_py(limit));
  return Ref::check(Py_BuildValue("(IdsNO)", count, ratio, text.c_str(), PyBool_FromLong(flag), limit_object.get()));
}

// Ref::check takes ownership of value. "O" gives the tuple its own reference, and v drops the
// original on return.
Ref pair(const char* tag, PyObject* value) {
  Ref v = Ref::check(value);
  return Ref::check(Py_BuildValue("(sO)", tag, v.get()));
}
Ref command(Command c) {
  if (auto* a = std::get_if<Command::Argv>(&c.value)) return pair("Argv", to_py(a->items));
  return pair("One", to_py(std::get<Command::One>(c.value).text));
}
Ref principal(std::optional<Principal> p) {
  if (!p) return Ref::borrow(Py_None);
  if (auto* id = std::get_if<Principal::Id>(&p->value)) return pair("Id", to_py(id->id));
  return pair("Name", to_py(std::get<Principal::Name>(p->value).name));
}
Ref wait_for_terminated(Defaulted<WaitForTerminated> w) {
  // A left-out argument reads as Flag false, so tests can't tell it from an explicit False.
  const auto v = w.value_or({WaitForTerminated::Flag{false}});
  if (auto* f = std::get_if<WaitForTerminated::Flag>(&v.value)) return pair("Flag", to_py(f->wait));
  return pair("Seconds", to_py(std::get<WaitForTerminated::Seconds>(v.value).seconds));
}
Ref shell(Defaulted<ShellArg> s) {
  const auto v = s.value_or({ShellArg::Flag{false}});
  if (auto* f = std::get_if<ShellArg::Flag>(&v.value)) return pair("Flag", to_py(f->use_shell));
  return pair("Named", to_py(std::get<ShellArg::Named>(v.value).shell));
}
Ref seconds(std::optional<Seconds> s) {
  if (!s) return Ref::borrow(Py_None);
  // Returned as (whole seconds, nanoseconds). K takes the seconds as unsigned long long.
  return Ref::check(Py_BuildValue("(KI)", static_cast<unsigned long long>(s->span.secs), s->span.nanos));
}

// Binding shapes: every argument comes back as given, None where left out.
Ref echo_slots(std::initializer_list<std::optional<std::string>> items) {
  std::vector<std::optional<std::string>> v(items);
  return Ref::check(to_py(std::move(v)));
}
Ref one(std::string a) { return echo_slots({a}); }
Ref two(std::string a, std::string b) { return echo_slots({a, b}); }
Ref three_optional(std::string a, std::optional<std::string> b, std::optional<std::string> c) {
  return echo_slots({a, b, c});
}
Ref keywords(std::string a, std::string b, std::string c, std::string d, std::optional<std::string> e) {
  return echo_slots({a, b, c, d, e});
}

// The kind is only used when wire is None. That path also attaches an Unexpected "hidden cause"
// source, so tests can check whether the cause is shown.
Status fail_with(std::uint32_t kind, std::optional<std::uint32_t> wire, std::string message) {
  if (wire) return fail(error_from_wire_kind(static_cast<WireKind>(*wire), std::move(message)));
  return fail(Error(static_cast<ErrorKind>(kind), std::move(message))
                  .with_source(error_new(ErrorKind::Unexpected, "hidden cause")));
}
Status fail_with_bytes(std::uint32_t kind, BytesView message) {
  // The message bytes are used as the error text with no decoding step here.
  return fail(static_cast<ErrorKind>(kind), std::string(message.data));
}
void panic_with_bytes(BytesView message) { panic(std::string(message.data)); }
void panic_with(std::optional<std::string> message) {
  if (message) panic(*message);
  // Throws a non-string value, so the panic handling is exercised with nothing to report as text.
  throw 42;  // a panic that carries no text
}

// Defines a second module function over the body of `text`: refused, as it would otherwise
// take over the first one's name and parameters.
void define_second_function_over_one_body() { function_def<&text>("text_again(value)\n--\n\n"); }

int exec(PyObject* module) {
  // Runs every registration inside guarded_status, so an exception from any step becomes the exec
  // slot's failure status.
  return guarded_status([&] {
    Registrar r(module);
    r.add_function(function_def<&text>("text(value)\n--\n\n"));
    r.add_function(function_def<&real>("real(value)\n--\n\n"));
    r.add_function(function_def<&flag>("flag(value)\n--\n\n"));
    r.add_function(function_def<&u16>("u16(value)\n--\n\n"));
    r.add_function(function_def<&u32>("u32(value)\n--\n\n"));
    r.add_function(function_def<&u64>("u64(value)\n--\n\n"));
    r.add_function(function_def<&bytes_view>("bytes_view(value)\n--\n\n"));
    r.add_function(function_def<&byte_string>("byte_string(value)\n--\n\n"));
    r.add_function(function_def<&text_list>("text_list(value)\n--\n\n"));
    r.add_function(function_def<&text_map>("text_map(value)\n--\n\n"));
    r.add_function(function_def<&path>("path(value)\n--\n\n"));
    r.add_function(function_def<&optional_text>("optional_text(value=None)\n--\n\n"));
    r.add_function(function_def<&defaulted_flag>("defaulted_flag(value=False)\n--\n\n"));
    r.add_function(function_def<&literal_defaults>(
        "literal_defaults(count=3, *, ratio=2.5, text='x, y', flag=True, limit=7)\n--\n\n"));
    r.add_function(function_def<&command>("command(command)\n--\n\n"));
    r.add_function(function_def<&principal>("principal(user=None)\n--\n\n"));
    r.add_function(function_def<&wait_for_terminated>("wait_for_terminated(*, wait_for_terminated=False)\n--\n\n"));
    r.add_function(function_def<&shell>("shell(*, shell=False)\n--\n\n"));
    r.add_function(function_def<&seconds>("seconds(timeout=None)\n--\n\n"));
    r.add_function(function_def<&one>("one(a)\n--\n\n"));
    r.add_function(function_def<&two>("two(a, b)\n--\n\n"));
    r.add_function(function_def<&three_optional>("three_optional(a, b=None, c=None)\n--\n\n"));
    r.add_function(function_def<&keywords>("keywords(a, *, b, c, d, e=None)\n--\n\n"));
    r.add_function(function_def<&fail_with>("fail_with(kind, wire, message)\n--\n\n"));
    r.add_function(function_def<&fail_with_bytes>("fail_with_bytes(kind, message)\n--\n\n"));
    r.add_function(function_def<&panic_with_bytes>("panic_with_bytes(message)\n--\n\n"));
    r.add_function(function_def<&panic_with>("panic_with(message=None)\n--\n\n"));
    r.add_function(function_def<&define_second_function_over_one_body>(
        "define_second_function_over_one_body()\n--\n\n"));
    // The probe groups register after the kit functions. The TLS library is loaded and the exit
    // hook installed before the error types are added.
    register_bridge(r);
    register_control_probes(r);
    register_provision_probes(r);
    register_image_probes(r);
    register_image_flow_probes(r);
    register_sandbox_probes(r);
    register_built_image_probes(r);
    net::load_tls_library();
    install_exit_hook();
    r.add("KestrunError", kestrun_error_type());
    // One exception type per ErrorKind value, from 0 to kErrorKindCount - 1, each added under its
    // own __name__.
    for (int k = 0; k < kErrorKindCount; ++k) {
      PyObject* type = exception_type_for_kind(static_cast<ErrorKind>(k));
      Ref name = Ref::check(PyObject_GetAttrString(type, "__name__"));
      // The UTF-8 pointer belongs to name, which stays alive until the end of this iteration,
      // after r.add has used it.
      r.add(PyUnicode_AsUTF8AndSize(name.get(), nullptr), type);
    }
  });
}

// The exec slot runs when the module is created, and the {0, nullptr} entry ends the slot list.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};
// m_size 0 means the module keeps no per-module state.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_zz_testkit", "Binding kit probes for tests.", 0,
                        nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zz::py

// The symbol must be PyInit_ followed by the module name "_zz_testkit" for import to find it.
// PyModuleDef_Init returns the definition, and exec runs afterwards.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zz_testkit() {
  return PyModuleDef_Init(&zz::py::g_module);
}
