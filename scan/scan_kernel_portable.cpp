// The one-lane kernel on any machine, for the native tests: the same code as
// the module's baseline kernel where no vector kernel exists.
#include "scan/lanes_portable.hpp"
#include "scan/run_plan.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {

const Kernel scan_portable = kernel_of<PortableLanes>("portable");

} // namespace scan
} // namespace snn
