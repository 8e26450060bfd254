// Built with -mavx2 and without -mfma; called only after a CPU check.
#include "scan/lanes_avx2.hpp"
#include "scan/scan_paths.hpp"
#include "scan/scan_problem.hpp"

void snn::scan::scan_avx2(const ScanProblem &problem) { run_scan<Avx2Lanes>(problem); }
