// Built with -mavx2 and without -mfma; called only after a CPU check.
#include "scan/lanes_avx2.hpp"
#include "scan/run_plan.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {

const Kernel scan_avx2 = kernel_of<Avx2Lanes>("avx2");

} // namespace scan
} // namespace snn
