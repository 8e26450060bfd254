#pragma once

#include "casters/pybind11.hpp"

namespace snn {
namespace training {
namespace optimizer {

// Adds the `DistributedLGC` class to the module.
void register_distributed_lgc(pybind11::module_ &m);

} // namespace optimizer
} // namespace training
} // namespace snn
