// Fuzz target for the strict reader: any byte string must either read or fail with a position
// inside the input, never crash, hang or leak. Reading a record exercises every member decoder,
// the positional form and the skipping of unknown members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/typed.hpp"
#include "platform/json/writer.hpp"

namespace {

struct Inner {
  std::uint32_t n = 0;
  bool flag = false;
};

struct Outer {
  std::string id;
  std::optional<std::uint64_t> big;
  std::optional<double> at;
  std::optional<Inner> inner;
  std::optional<std::vector<Inner>> list;
  std::optional<std::map<std::string, std::string>> map;
};

}  // namespace

template <>
struct zz::json::RecordShape<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto members = std::make_tuple(member("n", &Inner::n), member("flag", &Inner::flag));
};

template <>
struct zz::json::RecordShape<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto members = std::make_tuple(
      member("id", &Outer::id), member("big", &Outer::big), member("at", &Outer::at),
      member("inner", &Outer::inner), member("list", &Outer::list), member("map", &Outer::map));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = zz::json::read_document<Outer>(text);
  if (!record) {
    // A failure points into the input: never past its end.
    if (record.error().line == 0 || record.error().column > size) std::abort();
  } else {
    // What was read writes back as text that reads again to the same identifier.
    std::string out;
    zz::json::append_string(out, record->id);
    auto again = zz::json::read_document<std::string>(out);
    if (!again || *again != record->id) std::abort();
  }
  (void)zz::json::read_document<std::vector<std::string>>(text);
  return 0;
}
