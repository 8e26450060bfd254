// The one way in to pybind11 for every binding file of both modules:
// pybind11 with NumPy and the standard containers, and the casters that
// replace its stock ones for int, float, size_t, float arrays and
// std::vector<int>. A type_caster specialisation is seen only by the files
// that include it, and a file converting the same type with the stock caster
// would break the one-definition rule with nothing to report it; including
// pybind11 through this header alone makes every file see the same casters.
// CI fails if any other file includes a pybind11 header.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "casters/argument_casters.hpp"
#include "casters/index_list_caster.hpp"
