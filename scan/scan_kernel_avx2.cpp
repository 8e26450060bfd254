// Built with -mavx2 and without -mfma; called only after a CPU check.
#include "scan/lanes_avx2.hpp"
#include "scan/run_plan.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {

const Kernel scan_avx2{"avx2", capabilities_of<Avx2Lanes>(), run_path<Avx2Lanes>};

} // namespace scan
} // namespace snn
