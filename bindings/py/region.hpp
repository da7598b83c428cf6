#pragma once

#include "bindings/py/kit/class.hpp"
#include "components/core/prelude/region.hpp"

ZZ_PY_CLASS(zz::Region, "Region");
