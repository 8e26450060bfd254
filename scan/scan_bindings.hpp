#pragma once

#include "casters/pybind11.hpp"

namespace snn {
namespace scan {

// Adds `fast_associative_scan` to the module.
void register_scan(pybind11::module_ &m);

} // namespace scan
} // namespace snn
