// Records whose Python form is their JSON shape become dicts through the interpreter's own JSON
// reader, so the dict's keys keep the order in which the record's JSON text writes them.
#pragma once

#include <string_view>

#include "bindings/py/kit/ref.hpp"

namespace zz::py {

// The `json` module, imported by name (the module cache applies); its failure is raised unchanged.
Ref import_json();

// `json.loads(text)` with `json` from import_json(); a parse failure is raised unchanged.
Ref json_loads(const Ref& json, std::string_view text);

// json_loads that must give a dict, else TypeError "'{}' object is not an instance of 'dict'".
Ref json_loads_dict(const Ref& json, std::string_view text);

}  // namespace zz::py
