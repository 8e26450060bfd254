// A kernel: the paths compiled over one instruction set's lanes, what those
// lanes can do (which is all the plan reads of a kernel), and whether this
// CPU runs them. The kernels are listed in kernel_registry.cpp; each is built
// from the files of scan/kernel/, compiled once per instruction set.
#pragma once

#include "scan/scan_plan.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {

using PathRunner = void (*)(const ScanProblem &problem);

struct Kernel {
    const char *name;
    // Whether this CPU runs the kernel; compiled for the baseline
    // instruction set, so that asking is safe on any CPU.
    bool (*supported)();
    LaneCapabilities lanes;
    // One entry per ScanPath. A path the lanes do not have, which the plan
    // never names for them, runs feature rows, which take any layout.
    PathRunner paths[scan_path_count];
};

namespace {

// Runs the path the problem's plan chose, on the problem's kernel.
inline void run_chosen_path(const ScanProblem &p) {
    p.kernel->paths[static_cast<int>(p.choice.path)](p);
}

} // namespace
} // namespace scan
} // namespace snn
