#include "scan/gated_scan.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
namespace {

// Results beyond the last-level cache may be written with streaming stores
// by the paths that fill whole cache lines (single features along t), so
// that they neither evict the inputs nor cost a read of every line written.
constexpr std::int64_t streaming_threshold_bytes = std::int64_t{16} << 20;

// Enough independent chains in flight to hide the latency of one update
// when the rows themselves are narrow.
constexpr std::int64_t chains_in_flight = 8;

// Rows whose batch axis is the fastest in memory keep the states of this
// many rows of every feature: eight vectors of the widest kernel.
constexpr std::int64_t batch_fastest_rows = 64;

// The memory a call allocates beyond its result (state rows and staging
// blocks) stays within max(one row of features, this many bytes), whatever
// the layout: callers scan arrays close to the machine's memory, and a block
// of rows of every feature would otherwise take 64 rows' worth.
constexpr std::int64_t scratch_budget_bytes = std::int64_t{1} << 20;

// Rows shorter than a page that lie side by side at every step (arrays
// stored time-major) are advanced together in blocks of about a page of
// floats, so that each step reads a page of each input in one run, which
// the prefetchers follow, instead of a piece of it. A row at a time,
// time-major arrays of 128 to 512 features took 5 to 20 % longer. Larger
// blocks helped reverse scans from memory by as much again, but cost
// forward scans as much, and more in cache. Rows of a page or more gain
// nothing forwards, and the baseline kernel lost 13 % on them.
constexpr std::int64_t page_bytes = 4096;
constexpr std::int64_t side_by_side_block_floats = page_bytes / std::int64_t{sizeof(float)};

bool rows_side_by_side(const ScanExtents &extents, const StridedArray3 &gate,
                       const StridedArray3 &input) {
    const std::int64_t row_bytes = extents.features * std::int64_t{sizeof(float)};
    return extents.steps > 1 && row_bytes < page_bytes && gate.strides[0] == row_bytes
           && input.strides[0] == row_bytes && gate.strides[2] == 4 && input.strides[2] == 4;
}

// A single step is elementwise, so batch rows that follow one another in
// every array can be merged, a few at a time, into rows of up to this many
// features, each swept in one go instead of row by row. (65536, 1, 8) took
// seven times as long as an elementwise add; merged, and with the kernels'
// single-step path, 1.2 times. The bound keeps the state buffer small.
constexpr std::int64_t merged_row_features = 8192;

std::int64_t rows_to_merge(const ScanExtents &extents, const StridedArray3 &gate,
                           const StridedArray3 &input, const StridedArray2 &initial_state) {
    const std::int64_t features = extents.features;
    const bool rows_follow = gate.strides[0] == features * gate.strides[2]
                             && input.strides[0] == features * input.strides[2]
                             && initial_state.strides[0] == features * initial_state.strides[1];
    if (extents.steps != 1 || !rows_follow) {
        return 1;
    }
    const std::int64_t most = merged_row_features / features;
    for (std::int64_t rows = most < extents.batch ? most : extents.batch; rows > 1; --rows) {
        if (extents.batch % rows == 0) {
            return rows;
        }
    }
    return 1;
}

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

Kernel best_kernel() {
    static const Kernel kernel = select_kernel();
    return kernel;
}

void gated_scan(const ScanExtents &extents,
                const StridedArray3 &gate,
                const StridedArray3 &input,
                const StridedArray2 &initial_state,
                float *result,
                bool reverse) {
    gated_scan_with(best_kernel(), extents, gate, input, initial_state, result, reverse);
}

void gated_scan_with(Kernel kernel,
                     const ScanExtents &extents,
                     const StridedArray3 &gate,
                     const StridedArray3 &input,
                     const StridedArray2 &initial_state,
                     float *result,
                     bool reverse) {
    if (extents.batch == 0 || extents.steps == 0 || extents.features == 0) {
        return;
    }
    const std::int64_t merged = rows_to_merge(extents, gate, input, initial_state);
    if (merged > 1) {
        const StridedArray3 merged_gate{
            gate.data, {gate.strides[0] * merged, gate.strides[1], gate.strides[2]}};
        const StridedArray3 merged_input{
            input.data, {input.strides[0] * merged, input.strides[1], input.strides[2]}};
        const StridedArray2 merged_initial{
            initial_state.data, {initial_state.strides[0] * merged, initial_state.strides[1]}};
        gated_scan_with(kernel, {extents.batch / merged, 1, extents.features * merged}, merged_gate,
                        merged_input, merged_initial, result, reverse);
        return;
    }
    const bool batch_fastest = gate.strides[0] == 4 && input.strides[0] == 4;
    const std::int64_t latency_rows = (chains_in_flight + extents.features - 1) / extents.features;
    const std::int64_t side_by_side_rows = side_by_side_block_floats / extents.features;
    const std::int64_t wanted_rows
        = batch_fastest ? batch_fastest_rows
        : rows_side_by_side(extents, gate, input) && side_by_side_rows > latency_rows
            ? side_by_side_rows
            : latency_rows;
    // Features stored time-fastest are staged in blocks, as long as the
    // staging block and one state row fit the budget together; otherwise
    // (hundreds of thousands of features) another path takes them unstaged.
    const std::int64_t row_bytes = extents.features * std::int64_t{sizeof(float)};
    const std::int64_t staging_bytes = chain_scratch_floats * std::int64_t{sizeof(float)};
    const bool time_contiguous = gate.strides[1] == 4 && input.strides[1] == 4;
    const bool features_contiguous = gate.strides[2] == 4 && input.strides[2] == 4;
    const bool chain_blocks = time_contiguous && !features_contiguous && extents.features > 1
                              && extents.steps >= 16
                              && row_bytes + staging_bytes <= scratch_budget_bytes;
    const std::int64_t state_budget = scratch_budget_bytes - (chain_blocks ? staging_bytes : 0);
    const std::int64_t rows_in_budget = std::max<std::int64_t>(1, state_budget / row_bytes);
    const std::int64_t block_rows = std::min(wanted_rows, extents.batch);
    // Feature rows advance as many rows together as fit the budget; the
    // batch-fastest path keeps its block of rows and takes the features in
    // slabs of what fits instead.
    const std::int64_t budget_floats = state_budget / std::int64_t{sizeof(float)};
    const std::int64_t state_floats
        = batch_fastest ? std::min(block_rows * extents.features, std::max(extents.features, budget_floats))
                        : std::min(block_rows, rows_in_budget) * extents.features;
    std::vector<float> state(static_cast<std::size_t>(state_floats));
    std::unique_ptr<float[]> scratch(chain_blocks ? new float[chain_scratch_floats] : nullptr);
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
        state_floats,
        block_rows,
        scratch.get(),
        reverse,
        result_bytes >= streaming_threshold_bytes,
    };
    kernel(problem);
}

} // namespace scan
} // namespace snn
