/*
 * Declares the Python class that wraps the core's `Region` as `Region`.
 */
#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/class.hpp"
#include "components/core/prelude/region.hpp"

ZZ_PY_CLASS(zz::Region, "Region");
