// The one-lane kernel on any machine, for the native tests: the same code as
// the module's baseline kernel where no vector kernel exists.
#include "scan/lanes_portable.hpp"
#include "scan/scan_paths.hpp"
#include "scan/scan_problem.hpp"

void snn::scan::scan_portable(const ScanProblem &problem) { run_scan<PortableLanes>(problem); }
