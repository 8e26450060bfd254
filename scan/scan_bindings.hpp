#pragma once

#include <pybind11/pybind11.h>

namespace snn {
namespace scan {

// Adds `fast_associative_scan` to the module.
void register_scan(pybind11::module_ &m);

} // namespace scan
} // namespace snn
