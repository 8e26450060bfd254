// The kernel every CPU can run: SSE2 on x86-64, plain C++ elsewhere (or
// anywhere, when the build asks for the portable kernel alone).
#include "scan/scan_problem.hpp"

#if (defined(__x86_64__) || defined(_M_X64)) && !defined(QUORVEL_PORTABLE_KERNEL)
#include "scan/lanes_sse2.hpp"
#include "scan/scan_paths.hpp"

void snn::scan::scan_baseline(const ScanProblem &problem) { run_scan<Sse2Lanes>(problem); }
#else
#include "scan/lanes_portable.hpp"
#include "scan/scan_paths.hpp"

void snn::scan::scan_baseline(const ScanProblem &problem) { run_scan<PortableLanes>(problem); }
#endif
