// What a kernel executes: a layout with its memory, and the plan's choices
// and buffers.
#pragma once

#include <cstdint>

#include "scan/scan_plan.hpp"

namespace snn {
namespace scan {

struct ScanProblem : ScanLayout {
    const char *gate;
    const char *input;
    const char *initial_state;
    float *result;               // row-major (batch, steps, features)
    bool reverse;
    PathChoice choice;           // the path, chosen by choose_path for this layout
    std::int64_t block_rows;     // batch rows a path advances together
    float *state;                // the plan's state buffer, state_floats floats
    std::int64_t state_floats;   // at least one row of features; may hold fewer than block_rows
    float *staging;              // the plan's staging block for the time-fastest path, or null
    bool result_beyond_cache;
    bool stream_result;
};

// A kernel: one instruction set's lanes, and the function that executes a
// problem on them. Each gives bit-identical results.
struct Kernel {
    const char *name;
    LaneCapabilities lanes;
    void (*run)(const ScanProblem &problem);
};

// SSE2 on x86-64, the portable lane elsewhere or when built for it alone.
extern const Kernel scan_baseline;
#if defined(QUORVEL_HAVE_AVX2_KERNEL)
extern const Kernel scan_avx2;
#endif
// The one-lane kernel, built into the native tests on every machine (the
// module has it as scan_baseline where no vector kernel exists).
extern const Kernel scan_portable;

} // namespace scan
} // namespace snn
