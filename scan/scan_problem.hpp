// What the dispatcher hands to an instruction-set-specific scan kernel.
#pragma once

#include <cstdint>

namespace snn {
namespace scan {

struct ScanProblem {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    const char *gate;
    std::int64_t gate_strides[3];
    const char *input;
    std::int64_t input_strides[3];
    const char *initial_state;
    std::int64_t initial_state_strides[2];
    float *result;            // row-major (batch, steps, features)
    float *state;             // scratch of state_floats floats
    std::int64_t state_floats;  // at least one row of features; may hold fewer than block_rows
    std::int64_t block_rows;  // batch rows a path advances together, as many as state_floats allows
    float *scratch;           // chain_scratch_floats floats, or null
    bool reverse;
    bool stream_result;       // the result is too large to stay in cache
};

// Chains that run contiguously in time are staged through a scratch block
// of this many chains by this many steps per array, which stays in the
// first-level cache. Sixteen chains fill a whole cache line of each result
// row they write, and give the scan more than one vector to advance.
constexpr std::int64_t block_chains = 16;
constexpr std::int64_t block_steps = 256;
constexpr std::int64_t chain_scratch_floats = 2 * block_chains * block_steps;

// One kernel per instruction set; each gives bit-identical results.
void scan_baseline(const ScanProblem &problem);
#if defined(QUORVEL_HAVE_AVX2_KERNEL)
void scan_avx2(const ScanProblem &problem);
#endif
// The one-lane kernel, built into the native tests on every machine (the
// module has it as scan_baseline where no vector kernel exists).
void scan_portable(const ScanProblem &problem);

} // namespace scan
} // namespace snn
