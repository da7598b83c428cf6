// A name record as callers hand it in: checked whole before any store or adopt uses it.
#pragma once

#include <string_view>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/name_store.hpp"

namespace zz::names {

// The VM name rules, then a non-empty zizorirId, endpoint, agentToken and region.
Status validate_name_record(const NameRecord& record);

// The JSON value form read and validated; any reading failure is one InvalidArg that says what a
// record needs.
Result<NameRecord> name_record_from_json(std::string_view json);

}  // namespace zz::names
