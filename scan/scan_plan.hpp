// The plan of a scan: which path runs it and what memory it needs, decided
// once from the layout and the lanes a kernel has, before any memory is
// touched. The kernels execute a plan; none of them decides anything from
// which buffers happen to exist.
//
// The plan affects speed and memory only: every path applies the same
// operations to every chain in the same order, so any plan gives the same
// bits. That is also what makes the plan testable on its own, for every
// kernel's lanes, on any machine.
#pragma once

#include <cstdint>

namespace snn {
namespace scan {

// What a kernel's lanes can do, as far as the choice of path is concerned.
struct LaneCapabilities {
    int width;                      // floats per vector; 1 for the portable lane
    int half_width;                 // floats per vector of the narrower lanes, or 0 if none
    bool pairs_rows;                // one vector holds two batch rows of four features
    bool transposes_feature_pairs;  // one vector holds two features of width/2 rows
    bool streams;                   // has streaming (non-temporal) stores
};

// The path families, one per file in scan/paths/.
enum class ScanPath : std::uint8_t {
    feature_rows,        // any layout: a row of features at a time, state in memory
    single_step,         // one step, contiguous features: elementwise
    time_fastest,        // features stored time-fastest, staged through blocks
    single_feature,      // one feature contiguous along t, rows in vector lanes
    batch_fastest,       // batch rows fastest in memory (Fortran order)
    adjacent_rows,       // rows of 2 to width-1 features side by side (time-major)
    feature_pairs,       // rows of two features contiguous along t
    row_pairs,           // two rows of four contiguous features in one vector
    triple_row_pairs,    // two rows of three features contiguous along t
    narrow_rows,         // rows of up to eight vectors, state in registers
    gathered_rows,       // narrow rows whose features are strided, gathered
};
constexpr int scan_path_count = static_cast<int>(ScanPath::gathered_rows) + 1;

// The name of a path, as the tests and benchmarks print it.
const char *path_name(ScanPath path);

// A path and the lanes it runs on: the kernel's own (`width`), its narrower
// ones (`half_width`) or a single float (1). Only the narrow and gathered
// rows run on other lanes than the kernel's own.
struct PathChoice {
    ScanPath path;
    int lane_width;
};

// Extents and byte strides of a scan; the shape of the problem without its
// memory. Strides may be negative or zero.
struct ScanLayout {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    std::int64_t gate_strides[3];
    std::int64_t input_strides[3];
    std::int64_t initial_state_strides[2];
};

// The layout the kernel runs is the plan's base: the caller's with the
// strides of axes of length 1 replaced (they address nothing), and with
// `merged_rows` batch rows merged into each row when a single step's rows
// follow one another.
struct ScanPlan : ScanLayout {
    std::int64_t merged_rows;
    PathChoice choice;
    std::int64_t block_rows;      // batch rows a path advances together
    std::int64_t state_floats;    // the state buffer; at least one row of features
    std::int64_t staging_floats;  // the time-fastest path's staging block, or 0
    bool result_beyond_cache;     // the result is too large to stay in the last-level cache
    bool stream_result;           // ... and the lanes can write it with streaming stores
};

// The memory a call allocates beyond its result stays within max(one row of
// features, this many bytes), whatever the layout.
constexpr std::int64_t scratch_budget_bytes = std::int64_t{1} << 20;

// The cache the plan sizes against. A fixed size rather than the machine's
// own, so that a layout takes the same path on every machine: results of at
// least this many bytes are taken to be beyond the last-level cache, and
// paths that fill whole cache lines may stream them, so that they neither
// evict the inputs nor cost a read of every line written.
struct CacheSizes {
    std::int64_t last_level_bytes;
};
constexpr CacheSizes planned_caches{std::int64_t{16} << 20};

// The path for a layout with every extent at least 1. Blocked paths call it
// again for the rows they leave over, so it depends on nothing but the
// layout and the lanes.
PathChoice choose_path(const LaneCapabilities &lanes, const ScanLayout &layout);

// The path for the rows a blocked path leaves over, which keep the
// problem's buffers: its own choice for their layout, unless that is the
// time-fastest path and the problem has no staging block for it, in which
// case feature rows, which take any layout.
PathChoice choose_path_for_rows(const LaneCapabilities &lanes, const ScanLayout &rows,
                                std::int64_t staging_floats);

// Whether each batch row of both inputs ends where the next begins at every
// step (arrays stored time-major). The plan blocks such rows together, and
// the narrow-row path advances as many side by side as its registers hold.
bool rows_follow_at_each_step(const ScanLayout &layout);

// The whole plan, for a layout with every extent at least 1.
ScanPlan plan_scan(const LaneCapabilities &lanes, const ScanLayout &layout,
                   const CacheSizes &caches = planned_caches);

} // namespace scan
} // namespace snn
