// Gated linear recurrence over strided float32 sequences, free of any Python
// dependency so that it can be tested and benchmarked on its own.
#pragma once

#include <cstdint>

#include "scan/scan_plan.hpp"

namespace snn {
namespace scan {

// A read-only view: element [i, j, k] lies at data + i*strides[0] +
// j*strides[1] + k*strides[2] bytes. Strides may be negative or zero.
struct StridedArray3 {
    const char *data;
    std::int64_t strides[3];
};

struct StridedArray2 {
    const char *data;
    std::int64_t strides[2];
};

struct ScanExtents {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
};

// For every batch row b and feature d, starting from h = initial_state[b, d],
// applies h = gate*h + (1 - gate)*input at each step (t = 0 .. steps-1, or
// backwards when reverse is set) and stores h in result[b, t, d].
//
// `gate` and `input` must cover [0, batch) x [0, steps) x [0, features) and
// `initial_state` [0, batch) x [0, features); `result` is a row-major
// (batch, steps, features) buffer that must not overlap any input. Each update
// rounds to float32 after every operation, so the result is identical on every
// code path. Throws std::bad_alloc if the scratch buffers cannot be allocated.
void gated_scan(const ScanExtents &extents,
                const StridedArray3 &gate,
                const StridedArray3 &input,
                const StridedArray2 &initial_state,
                float *result,
                bool reverse);

struct Kernel;

// gated_scan with a given kernel (one of kernel_registry.hpp's), for tests
// and benchmarks; the kernel must run on this CPU.
// The kernel's lanes decide the plan (scan_plan.hpp), which it then executes.
void gated_scan_with(const Kernel &kernel,
                     const ScanExtents &extents,
                     const StridedArray3 &gate,
                     const StridedArray3 &input,
                     const StridedArray2 &initial_state,
                     float *result,
                     bool reverse);

// The plan gated_scan_with runs with this kernel on these arrays (every
// extent at least 1), for tests and benchmarks to see which path it takes.
ScanPlan plan_for(const Kernel &kernel,
                  const ScanExtents &extents,
                  const StridedArray3 &gate,
                  const StridedArray3 &input,
                  const StridedArray2 &initial_state);

} // namespace scan
} // namespace snn
