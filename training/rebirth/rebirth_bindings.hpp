#pragma once

#include "casters/pybind11.hpp"

namespace snn {
namespace training {
namespace rebirth {

// Adds the `RebirthCoordinator` class to the module.
void register_rebirth_coordinator(pybind11::module_ &m);

} // namespace rebirth
} // namespace training
} // namespace snn
