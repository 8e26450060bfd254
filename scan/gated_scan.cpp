#include "scan/gated_scan.hpp"

#include <cstddef>
#include <vector>

#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
namespace {

using Kernel = void (*)(const ScanProblem &);

// Results beyond the last-level cache may be written with streaming stores
// by the paths that fill whole cache lines (single features along t), so
// that they neither evict the inputs nor cost a read of every line written.
constexpr std::int64_t streaming_threshold_bytes = std::int64_t{16} << 20;

// Arrays stored time-fastest are staged through a scratch buffer this many
// steps at a time (four cache lines of each chain), when the buffer for both
// arrays stays within a few MiB; wider rows are read in place.
constexpr std::int64_t staged_steps = 64;
constexpr std::int64_t staging_limit_bytes = std::int64_t{8} << 20;

// Enough independent chains in flight to hide the latency of one update
// when the rows themselves are narrow.
constexpr std::int64_t chains_in_flight = 8;

Kernel select_kernel() {
#if defined(QUORVEL_HAVE_AVX2_KERNEL)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return scan_avx2;
    }
#endif
    return scan_baseline;
}

} // namespace

void gated_scan(const ScanExtents &extents,
                const StridedArray3 &gate,
                const StridedArray3 &input,
                const StridedArray2 &initial_state,
                float *result,
                bool reverse) {
    if (extents.batch == 0 || extents.steps == 0 || extents.features == 0) {
        return;
    }
    static const Kernel kernel = select_kernel();
    const std::int64_t wanted_rows = (chains_in_flight + extents.features - 1) / extents.features;
    const std::int64_t block_rows = wanted_rows < extents.batch ? wanted_rows : extents.batch;
    std::vector<float> state(static_cast<std::size_t>(block_rows * extents.features));
    const bool stage_time_fastest = gate.strides[1] == 4 && input.strides[1] == 4
                              && (gate.strides[2] != 4 || input.strides[2] != 4)
                              && extents.features > 1 && extents.steps >= 16
                              && 2 * staged_steps * extents.features * std::int64_t{sizeof(float)}
                                     <= staging_limit_bytes;
    std::vector<float> scratch(
        stage_time_fastest ? static_cast<std::size_t>(2 * staged_steps * extents.features) : 0);
    const std::int64_t result_bytes
        = extents.batch * extents.steps * extents.features * std::int64_t{sizeof(float)};
    const ScanProblem problem{
        extents.batch,
        extents.steps,
        extents.features,
        gate.data,
        {gate.strides[0], gate.strides[1], gate.strides[2]},
        input.data,
        {input.strides[0], input.strides[1], input.strides[2]},
        initial_state.data,
        {initial_state.strides[0], initial_state.strides[1]},
        result,
        state.data(),
        block_rows,
        scratch.empty() ? nullptr : scratch.data(),
        staged_steps,
        reverse,
        result_bytes >= streaming_threshold_bytes,
    };
    kernel(problem);
}

} // namespace scan
} // namespace snn
