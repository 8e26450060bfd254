#include "scan/scan_plan.hpp"

#include <algorithm>
#include <initializer_list>

#include "scan/path_geometry.hpp"

namespace snn {
namespace scan {
namespace {

// Enough independent chains in flight to hide the latency of one update
// when the rows themselves are narrow.
constexpr std::int64_t chains_in_flight = 8;

// Rows whose batch axis is the fastest in memory keep the states of this
// many rows of every feature: a block of the widest kernel's vectors (eight
// floats), whatever the kernel, so that the plan is the same on every machine.
constexpr std::int64_t batch_fastest_rows = batch_fastest_vectors * std::int64_t{8};

// Rows shorter than a page that lie side by side at every step (arrays
// stored time-major) are advanced together in blocks of about a page of
// floats, so that each step reads a page of each input in one run.
constexpr std::int64_t page_bytes = 4096;
constexpr std::int64_t side_by_side_block_floats = page_bytes / float_bytes;

// A single step is elementwise, so batch rows that follow one another in
// every array are merged, a few at a time, into rows of up to this many
// features; the bound keeps the state buffer small.
constexpr std::int64_t merged_row_features = 8192;


bool time_contiguous(const ScanLayout &l) {
    return l.gate_strides[1] == float_bytes && l.input_strides[1] == float_bytes;
}

bool features_contiguous(const ScanLayout &l) {
    return l.gate_strides[2] == float_bytes && l.input_strides[2] == float_bytes;
}

bool batch_fastest(const ScanLayout &l) {
    return l.gate_strides[0] == float_bytes && l.input_strides[0] == float_bytes;
}

// Rows shorter than a page, side by side at every step: blocked by a page.
bool rows_side_by_side_in_pages(const ScanLayout &l) {
    return l.steps > 1 && l.features * float_bytes < page_bytes && rows_follow_at_each_step(l)
           && features_contiguous(l);
}

// Rows of `features` features, each step of both inputs right after the
// previous step's.
bool rows_of_contiguous_steps(const ScanLayout &l, std::int64_t features) {
    const std::int64_t step_bytes = features * float_bytes;
    return l.features == features && features_contiguous(l) && l.gate_strides[1] == step_bytes
           && l.input_strides[1] == step_bytes;
}

// Features stored time-fastest are staged in blocks, as long as the staging
// block and one state row fit the budget together; otherwise (hundreds of
// thousands of features) another path takes them unstaged.
bool stages_time_fastest(const ScanLayout &l) {
    const std::int64_t row_bytes = l.features * float_bytes;
    return time_contiguous(l) && !features_contiguous(l) && l.features > 1 && l.steps >= tile_steps
           && row_bytes + chain_scratch_floats * float_bytes <= scratch_budget_bytes;
}

bool fits_narrow_rows(int width, const ScanLayout &l, std::int64_t most_vectors) {
    return l.features >= width && l.features <= most_vectors * width;
}

bool fits_adjacent_rows(int width, const ScanLayout &l) {
    if (l.features < 2 || l.features >= width) {
        return false;
    }
    return l.batch >= adjacent_block_rows(width, l.features) && rows_follow_at_each_step(l)
           && features_contiguous(l);
}

// The batch rows of a single step to merge into one row (1: none).
std::int64_t rows_to_merge(const ScanLayout &l) {
    const std::int64_t features = l.features;
    const bool rows_follow = l.gate_strides[0] == features * l.gate_strides[2]
                             && l.input_strides[0] == features * l.input_strides[2]
                             && l.initial_state_strides[0] == features * l.initial_state_strides[1];
    if (l.steps != 1 || !rows_follow) {
        return 1;
    }
    const std::int64_t most = merged_row_features / features;
    for (std::int64_t rows = std::min(most, l.batch); rows > 1; --rows) {
        if (l.batch % rows == 0) {
            return rows;
        }
    }
    return 1;
}

ScanLayout merge_rows(const ScanLayout &l, std::int64_t rows) {
    return {l.batch / rows,
            l.steps,
            l.features * rows,
            {l.gate_strides[0] * rows, l.gate_strides[1], l.gate_strides[2]},
            {l.input_strides[0] * rows, l.input_strides[1], l.input_strides[2]},
            {l.initial_state_strides[0] * rows, l.initial_state_strides[1]}};
}

// An axis of length 1 is read at its first index only, so its stride
// carries no address: the plan gives it the stride of a one-element axis
// before anything multiplies by it (a prefetch, a merged row), whatever the
// caller's. NumPy and torch put any stride there, up to +-2^63.
// Batch rows and steps get 0; a single feature gets one float, the stride
// NumPy's own contiguity rules see in it, so that the paths for contiguous
// features still take it.
ScanLayout with_unit_axes_unstrided(const ScanLayout &l) {
    ScanLayout out = l;
    const auto settle = [](std::int64_t extent, std::int64_t &stride, std::int64_t unit_stride) {
        if (extent == 1) {
            stride = unit_stride;
        }
    };
    for (std::int64_t *strides : {out.gate_strides, out.input_strides}) {
        settle(l.batch, strides[0], 0);
        settle(l.steps, strides[1], 0);
        settle(l.features, strides[2], float_bytes);
    }
    settle(l.batch, out.initial_state_strides[0], 0);
    settle(l.features, out.initial_state_strides[1], float_bytes);
    return out;
}

} // namespace

bool rows_follow_at_each_step(const ScanLayout &l) {
    const std::int64_t row_bytes = l.features * float_bytes;
    return l.gate_strides[0] == row_bytes && l.input_strides[0] == row_bytes;
}

const char *path_name(ScanPath path) {
    switch (path) {
    case ScanPath::feature_rows: return "feature_rows";
    case ScanPath::single_step: return "single_step";
    case ScanPath::time_fastest: return "time_fastest";
    case ScanPath::single_feature: return "single_feature";
    case ScanPath::batch_fastest: return "batch_fastest";
    case ScanPath::adjacent_rows: return "adjacent_rows";
    case ScanPath::feature_pairs: return "feature_pairs";
    case ScanPath::row_pairs: return "row_pairs";
    case ScanPath::triple_row_pairs: return "triple_row_pairs";
    case ScanPath::narrow_rows: return "narrow_rows";
    case ScanPath::gathered_rows: return "gathered_rows";
    }
    return "unknown";
}

// The first path in this order that takes the layout. Vectors load
// contiguous features, or gather the features of rows at least a vector
// wide; single floats load any.
PathChoice choose_path(const LaneCapabilities &lanes, const ScanLayout &l) {
    const int width = lanes.width;
    const bool contiguous = features_contiguous(l);
    if (width > 1) {
        if (stages_time_fastest(l)) {
            return {ScanPath::time_fastest, width};
        }
        if (time_contiguous(l) && l.steps >= tile_steps && l.features == 1 && l.batch >= width) {
            return {ScanPath::single_feature, width};
        }
        if (l.steps == 1 && contiguous && l.initial_state_strides[1] == float_bytes) {
            return {ScanPath::single_step, width};
        }
        if (batch_fastest(l) && l.batch >= width) {
            return {ScanPath::batch_fastest, width};
        }
        if (fits_adjacent_rows(width, l)) {
            return {ScanPath::adjacent_rows, width};
        }
        if (lanes.transposes_feature_pairs && rows_of_contiguous_steps(l, 2)
            && l.batch >= feature_pair_rows(width)) {
            return {ScanPath::feature_pairs, width};
        }
    }
    if (lanes.pairs_rows) {
        if (l.features == 4 && contiguous && l.batch >= 2) {
            return {ScanPath::row_pairs, width};
        }
        if (rows_of_contiguous_steps(l, 3) && l.steps >= 2) {
            return {ScanPath::triple_row_pairs, width};
        }
    }
    if (width > 1) {
        if (contiguous && fits_narrow_rows(width, l, narrow_row_vectors)) {
            return {ScanPath::narrow_rows, width};
        }
        if (!contiguous && fits_narrow_rows(width, l, gathered_row_vectors)) {
            return {ScanPath::gathered_rows, width};
        }
        if (lanes.half_width > 0 && contiguous && fits_narrow_rows(lanes.half_width, l, narrow_row_vectors)) {
            return {ScanPath::narrow_rows, lanes.half_width};
        }
    }
    if (fits_narrow_rows(1, l, narrow_row_vectors)) {
        return {contiguous ? ScanPath::narrow_rows : ScanPath::gathered_rows, 1};
    }
    return {ScanPath::feature_rows, width};
}

PathChoice choose_path_for_rows(const LaneCapabilities &lanes, const ScanLayout &rows,
                                std::int64_t staging_floats) {
    const PathChoice choice = choose_path(lanes, rows);
    if (choice.path == ScanPath::time_fastest && staging_floats == 0) {
        return {ScanPath::feature_rows, lanes.width};
    }
    return choice;
}

ScanPlan plan_scan(const LaneCapabilities &lanes, const ScanLayout &caller_layout, const CacheSizes &caches) {
    const ScanLayout settled = with_unit_axes_unstrided(caller_layout);
    const std::int64_t merged = rows_to_merge(settled);
    const ScanLayout l = merged > 1 ? merge_rows(settled, merged) : settled;
    const PathChoice choice = choose_path(lanes, l);

    // Rows advanced together: enough to hide an update's latency, a page's
    // worth when rows lie side by side, eight vectors when the batch axis is
    // the fastest.
    const bool batch_axis_fastest = batch_fastest(l);
    const std::int64_t latency_rows = (chains_in_flight + l.features - 1) / l.features;
    const std::int64_t side_by_side_rows = side_by_side_block_floats / l.features;
    const std::int64_t wanted_rows
        = batch_axis_fastest ? batch_fastest_rows
        : rows_side_by_side_in_pages(l) && side_by_side_rows > latency_rows ? side_by_side_rows
                                                                           : latency_rows;
    const std::int64_t block_rows = std::min(wanted_rows, l.batch);

    // The staging block and the state share the budget. Feature rows advance
    // as many rows together as fit it; the batch-fastest path keeps its
    // block of rows and takes the features in slabs of what fits instead.
    const std::int64_t staging_floats = choice.path == ScanPath::time_fastest ? chain_scratch_floats : 0;
    const std::int64_t state_budget = scratch_budget_bytes - staging_floats * float_bytes;
    const std::int64_t row_bytes = l.features * float_bytes;
    const std::int64_t rows_in_budget = std::max<std::int64_t>(1, state_budget / row_bytes);
    const std::int64_t budget_floats = state_budget / float_bytes;
    const std::int64_t state_floats
        = batch_axis_fastest ? std::min(block_rows * l.features, std::max(l.features, budget_floats))
                             : std::min(block_rows, rows_in_budget) * l.features;

    const bool beyond_cache = l.batch * l.steps * l.features * float_bytes >= caches.last_level_bytes;
    ScanPlan plan{};
    static_cast<ScanLayout &>(plan) = l;
    plan.merged_rows = merged;
    plan.choice = choice;
    plan.block_rows = block_rows;
    plan.state_floats = state_floats;
    plan.staging_floats = staging_floats;
    plan.result_beyond_cache = beyond_cache;
    plan.stream_result = beyond_cache && lanes.streams;
    return plan;
}

} // namespace scan
} // namespace snn
