// Module entry: pybind11's macro supplies PyInit_quorvel, the interpreter
// version gate and the multi-phase definition (create, exec, and on 3.12+
// "no sub-interpreters"). Its body is the registration sequence, whose order
// is part of the module's contract.
#include "casters/pybind11.hpp"
#include "scan/scan_bindings.hpp"
#include "training/optimizer/optimizer_bindings.hpp"
#include "training/rebirth/rebirth_bindings.hpp"

PYBIND11_MODULE(quorvel, m) {
    m.doc() = "C++ Bindings for SNN Brelk Training Engine and Accelerated Scans";
    snn::scan::register_scan(m);
    snn::training::rebirth::register_rebirth_coordinator(m);
    snn::training::optimizer::register_distributed_lgc(m);
}
