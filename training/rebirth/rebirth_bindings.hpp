#pragma once

#include <pybind11/pybind11.h>

namespace snn {
namespace training {
namespace rebirth {

// Adds the `RebirthCoordinator` class to the module.
void register_rebirth_coordinator(pybind11::module_ &m);

} // namespace rebirth
} // namespace training
} // namespace snn
