#include "training/optimizer/optimizer_bindings.hpp"

#include "casters/pybind11.hpp"

// std::string arguments come through pybind11's string caster (str, bytes,
// bytearray), which pybind11.h already provides.
#include <cstddef>
#include <string>

#include "training/initialised_only.hpp"
#include "training/optimizer/distributed_lgc.hpp"

namespace py = pybind11;

namespace snn {
namespace training {
namespace optimizer {

void register_distributed_lgc(py::module_ &m) {
    py::class_<DistributedLGC>(m, "DistributedLGC")
        .def(py::init<float, float, std::string, std::size_t>(),
             py::arg("lr"),
             py::arg("wd"),
             py::arg("cache_dir"),
             py::arg("budget_gb"))
        .def("offload_state_to_ssd",
             initialised_only(&DistributedLGC::offload_state_to_ssd, "DistributedLGC"),
             py::arg("param_id"))
        .def("prefetch_state_from_ssd",
             initialised_only(&DistributedLGC::prefetch_state_from_ssd, "DistributedLGC"),
             py::arg("param_id"));
}

} // namespace optimizer
} // namespace training
} // namespace snn
