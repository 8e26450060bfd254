#include "training/rebirth/rebirth_bindings.hpp"

// std::vector<int> crosses the boundary through pybind11's container casters.
#include <pybind11/stl.h>

#include "training/rebirth/rebirth_coordinator.hpp"

namespace py = pybind11;

namespace snn {
namespace training {
namespace rebirth {

void register_rebirth_coordinator(py::module_ &m) {
    py::class_<RebirthCoordinator>(m, "RebirthCoordinator")
        .def(py::init<>())
        .def("broadcast_rebirth",
             &RebirthCoordinator::broadcast_rebirth,
             "Broadcast dead parameters undergoing rebirth to the cluster.",
             py::arg("param_id"),
             py::arg("dead_indices"))
        .def("get_total_rebirths",
             &RebirthCoordinator::get_total_rebirths,
             "Get the total number of historical rebirths for a specific parameter block.",
             py::arg("param_id"));
}

} // namespace rebirth
} // namespace training
} // namespace snn
