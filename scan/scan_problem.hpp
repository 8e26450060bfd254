// What a kernel executes: a plan, the memory it runs on, the direction, and
// the kernel itself.
#pragma once

#include "scan/scan_plan.hpp"

namespace snn {
namespace scan {

struct Kernel;

// The caller's arrays and the plan's buffers.
struct ScanMemory {
    const char *gate;
    const char *input;
    const char *initial_state;
    float *result;   // row-major (batch, steps, features)
    float *state;    // the plan's state buffer, state_floats floats
    float *staging;  // the plan's staging block, staging_floats floats, or null
};

// The plan's layout and choices with the memory they apply to. A blocked
// path hands the rows it leaves over to `kernel` again, as a problem of
// fewer rows with the same buffers.
struct ScanProblem : ScanPlan, ScanMemory {
    bool reverse;
    const Kernel *kernel;
};

} // namespace scan
} // namespace snn
