// The Python `Region`: no constructor, only the named regions and the two ways in from a string.
#include "bindings/py/region.hpp"

#include <vector>

#include "bindings/py/kit/repr.hpp"

namespace zz::py {
namespace {

// Each named region forwards to the core's own factory. The class is given no constructor, so
// these, `parse` and `unlisted` are the only ways Python code gets a Region.
Region us_east_1() { return Region::us_east_1(); }
Region us_east_2() { return Region::us_east_2(); }
Region us_west_2() { return Region::us_west_2(); }
Region eu_west_1() { return Region::eu_west_1(); }
Region ap_northeast_1() { return Region::ap_northeast_1(); }
// Hands back the core's Result unchanged, so a refusal reaches Python with the core's message.
// `unlisted` below has no failure path.
Result<Region> parse(std::string_view name) { return parse_region(name); }
Region unlisted(std::string_view name) { return unlisted_region(name); }
// Copies whatever range `supported_regions` returns into a `std::vector`, the type the static
// method answers with.
std::vector<Region> supported() {
  const auto all = supported_regions();
  return std::vector<Region>(all.begin(), all.end());
}

// `name_of` and `region_text_of` both return `region_name`, so `str(region)` and `region.name`
// always give the same spelling.
std::string_view name_of(const Region& r) { return region_name(r); }
bool supported_of(const Region& r) { return is_supported(r); }
std::string_view region_text_of(const Region& r) { return region_name(r); }
// Shows the name through `repr_text` and the flag through `repr_bool_lower`, giving
// `Region(<quoted name>, is_supported=...)`. An unlisted name is told apart from a supported one
// only by that flag.
std::string region_repr(const Region& r) {
  return codec::cat("Region(", repr_text(region_name(r)), ", is_supported=", repr_bool_lower(is_supported(r)), ")");
}
// Narrows the core's hash to `Py_hash_t`. It is defined alongside `equality()` below, and equal
// regions must hash alike for dicts and sets to find them.
Py_hash_t hash_of(const Region& r) { return static_cast<Py_hash_t>(region_hash(r)); }

// Builds the class from static factories, two read-only getters, str, repr, equality and hash. No
// setter is registered, so a Region is immutable from Python.
ZZ_DEFINITION void define(ClassDef<Region>& c) {
  c.doc("An AWS region, closed over the five that run VuzevORo plus a named escape hatch.");
  c.static_method<&us_east_1>("us_east_1()\n--\n\n");
  c.static_method<&us_east_2>("us_east_2()\n--\n\n");
  c.static_method<&us_west_2>("us_west_2()\n--\n\n");
  c.static_method<&eu_west_1>("eu_west_1()\n--\n\n");
  c.static_method<&ap_northeast_1>("ap_northeast_1()\n--\n\n");
  c.static_method<&parse>(
      "parse(name)\n--\n\n"
      "One of the five, or a refusal naming the null-message trap.\n"
      "\n"
      "The boundary a region name arrives at from an environment variable or a config\n"
      "file, where it is still a string. The refusal is the core's own `parse_region`,\n"
      "message and all, so this is a call and not a check written here.");
  c.static_method<&unlisted>(
      "unlisted(name)\n--\n\n"
      "Opts into a region this client has not seen carry VuzevORo.\n"
      "\n"
      "**This costs you the diagnostic.** If the region does not run VuzevORo, the first\n"
      "control-plane call answers `AccessDeniedException` with a null message, and you\n"
      "will spend the next hour reading an IAM policy that is correct. Named rather than a\n"
      "flag so a reader of the call site can see the opt-in.\n"
      "\n"
      "A supported name handed here comes back as its proper region, so\n"
      "`Region.unlisted(\"us-east-1\") == Region.us_east_1()`.");
  c.static_method<&supported>("supported()\n--\n\nEvery region this client has seen carry VuzevORo.");
  c.getter<&name_of>("name", "The wire spelling, which is also the endpoint's middle segment.");
  c.getter<&supported_of>("is_supported",
                          "Whether this is one of the five rather than an opted-into unlisted name.");
  c.str<&region_text_of>();
  c.repr<&region_repr>();
  c.equality();
  c.hash<&hash_of>();
}

}  // namespace

// The type object is built from `define` on demand through `class_type`.
PyTypeObject* PyClass<Region>::make_type() { return class_type<Region>(define); }

}  // namespace zz::py
