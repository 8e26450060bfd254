#include "training/rebirth/rebirth_bindings.hpp"

#include "casters/pybind11.hpp"

// std::vector<int> crosses the boundary through pybind11's container casters,
// with the length of the argument not trusted for an allocation.
#include "training/initialised_only.hpp"
#include "training/rebirth/rebirth_coordinator.hpp"

namespace py = pybind11;

namespace snn {
namespace training {
namespace rebirth {

void register_rebirth_coordinator(py::module_ &m) {
    py::class_<RebirthCoordinator>(m, "RebirthCoordinator")
        .def(py::init<>())
        .def("broadcast_rebirth",
             initialised_only(&RebirthCoordinator::broadcast_rebirth, "RebirthCoordinator"),
             "Broadcast dead parameters undergoing rebirth to the cluster.",
             py::arg("param_id"),
             py::arg("dead_indices"))
        .def("get_total_rebirths",
             initialised_only(&RebirthCoordinator::get_total_rebirths, "RebirthCoordinator"),
             "Get the total number of historical rebirths for a specific parameter block.",
             py::arg("param_id"));
}

} // namespace rebirth
} // namespace training
} // namespace snn
