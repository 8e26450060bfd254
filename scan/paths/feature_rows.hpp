// Feature rows: the path that takes any layout.
//
// Takes: any strides, including zero (broadcast) and negative ones, any
// extents. Each step of a batch row is swept a vector of features at a
// time, the state read back from the row's results of the previous step.
// Uses: up to `block_rows` rows of the state buffer (at least one row), for
// the initial states. Assumes nothing about alignment.
#pragma once

#include "scan/paths/common.hpp"

namespace snn {
namespace scan {
namespace {

// How far ahead the feature-row path asks for its inputs when they come
// from memory rather than cache: far enough to cover the memory latency at
// the rate the loop consumes them, near enough to stay in the same page
// most of the time.
constexpr Index feature_prefetch_bytes = 1024;

// Bytes from each line of vectors, in the direction of the sweep, at which
// each input is asked for; zero asks for no line that is not read anyway.
struct Lookahead {
    Index gate;
    Index input;
};

// One step of one batch row in the feature-row path.
template <class L, class GateRead, class InputRead>
struct FeatureRowStep {
    const char *gate_row;
    const char *input_row;
    Index gate_stride;
    Index input_stride;
    const float *state;
    float *out;

    void vector_at(Index d) const {
        L::store(out + d, gated_step<L>(GateRead::template load<L>(gate_row, d, gate_stride),
                                        L::load(state + d),
                                        InputRead::template load<L>(input_row, d, input_stride)));
    }

    // The same row from feature d on. Loops that step such a view keep
    // four moving pointers, where indexing from the row's start keeps more
    // values live than there are registers.
    FeatureRowStep from(Index d) const {
        return {gate_row + d * gate_stride, input_row + d * input_stride, gate_stride,
                input_stride, state + d, out + d};
    }

    // A line's worth of features of each array per iteration: two AVX2
    // vectors, four SSE2 ones, two floats for the one-lane kernel.
    static constexpr Index line_vectors = L::width > 1 ? cache_line_bytes / (L::width * float_bytes) : 2;
    static constexpr Index line_features = line_vectors * L::width;

    // `count` lines of vectors from feature `first` on, upwards or
    // downwards. The view only ever moves to features that exist: one past
    // the end of a row stored backwards would lie before the array.
    //
    // With `Prefetch`, each line asks for the inputs `ahead` of it: the
    // hardware prefetchers alone keep up only for some placements of the
    // arrays relative to one another.
    template <bool Prefetch>
    void lines(Index first, Index count, bool descending, const Lookahead &ahead) const {
        FeatureRowStep line = from(first);
        for (;;) {
            if constexpr (Prefetch) {
                GateRead::prefetch(line.gate_row, ahead.gate);
                InputRead::prefetch(line.input_row, ahead.input);
            }
            if (!descending) {
                for (Index v = 0; v < line_vectors; ++v) {
                    line.vector_at(v * L::width);
                }
            } else {
                for (Index v = line_vectors - 1; v >= 0; --v) {
                    line.vector_at(v * L::width);
                }
            }
            if (--count == 0) {
                return;
            }
            line = line.from(descending ? -line_features : line_features);
        }
    }

    void scalar_at(Index d) const {
        out[d] = gated_step(load_float(gate_row + d * gate_stride), state[d],
                            load_float(input_row + d * input_stride));
    }

    // All features of the row, in ascending or descending memory order, a
    // line of vectors at a time where the row is long enough: the loop's
    // own instructions then take fewer of the cycles that the memory leaves.
    // Long rows start their vector stores at a vector boundary of the
    // result: a store that straddles two cache lines costs about twice as
    // much, which shows whenever the rows are in cache.
    //
    // The features before that boundary, and those after the last whole
    // vector, go by one more vector each, overlapping its neighbour: the
    // features they share get the same update from the same state, which
    // lies in other memory than the results being written, so both stores
    // hold the same bits. Rows narrower than a vector go one float at a time.
    template <bool Prefetch>
    void sweep(Index features, bool descending, const Lookahead &ahead) const {
        constexpr Index width = L::width;
        if (features < width) {
            for (Index d = 0; d < features; ++d) {
                scalar_at(d);
            }
            return;
        }
        const Index head = features >= 8 * width ? floats_to_boundary(out, width * sizeof(float)) : 0;
        const Index vectors = (features - head) / width;
        const Index line_count = vectors / line_vectors;
        const Index lines_end = head + line_count * line_features;
        const Index vectors_end = head + vectors * width;
        const bool tail = vectors_end < features;
        if (!descending) {
            if (head > 0) {
                vector_at(0);
            }
            if (line_count > 0) {
                lines<Prefetch>(head, line_count, false, ahead);
            }
            for (Index d = lines_end; d < vectors_end; d += width) {
                vector_at(d);
            }
            if (tail) {
                vector_at(features - width);
            }
        } else {
            if (tail) {
                vector_at(features - width);
            }
            for (Index d = vectors_end - width; d >= lines_end; d -= width) {
                vector_at(d);
            }
            if (line_count > 0) {
                lines<Prefetch>(lines_end - line_features, line_count, true, ahead);
            }
            if (head > 0) {
                vector_at(0);
            }
        }
    }
};

// Feature rows: each step of a row reads its state from the row's results
// of the previous step, a vector of features at a time; only the first
// step reads the initial states, gathered for `block_rows` batch rows into
// the state buffer, so that no step pays a second store per vector. Rows
// in a block are independent, so their updates overlap in the CPU even
// when a row has few features. A reverse scan also walks the features, and
// the rows of a block, backwards, so that the whole pass runs through
// memory in one direction, which the hardware prefetchers follow far
// better than rows read against the grain.
//
// Results are stored plainly: a fresh result's pages have just been cleared
// by the kernel and are still in cache, where streaming stores gain nothing.
template <class L, class GateRead, class InputRead, bool Prefetch>
void scan_feature_rows_prefetching(const ScanProblem &p, const Lookahead &ahead) {
    const Index features = p.features;
    const Index block_rows = p.block_rows < rows_in_state(p) ? p.block_rows : rows_in_state(p);
    for (Index b0 = 0; b0 < p.batch; b0 += block_rows) {
        const Index rows = p.batch - b0 < block_rows ? p.batch - b0 : block_rows;
        for (Index r = 0; r < rows; ++r) {
            for (Index d = 0; d < features; ++d) {
                p.state[r * features + d] = initial_state_at(p, b0 + r, d);
            }
        }
        const Index first_row = p.reverse ? rows - 1 : 0;
        const Index row_step = p.reverse ? -1 : 1;
        for (Index i = 0; i < p.steps; ++i) {
            const Index t = step_at(p, i);
            for (Index n = 0; n < rows; ++n) {
                const Index r = first_row + n * row_step;
                const float *state
                    = i == 0 ? p.state + r * features : result_at(p, b0 + r, step_at(p, i - 1));
                const FeatureRowStep<L, GateRead, InputRead> row{
                    gate_at(p, b0 + r, t, 0), input_at(p, b0 + r, t, 0), p.gate_strides[2],
                    p.input_strides[2], state, result_at(p, b0 + r, t)};
                row.template sweep<Prefetch>(features, p.reverse, ahead);
            }
        }
    }
}

// Problems too large for the cache prefetch those inputs whose rows follow
// one another in memory, so that the lines asked for beyond a row's end are
// the next row's; in cache, prefetching would only cost instructions. So
// would the one-lane kernel's, which would ask for each line eight times.
//
// Inputs whose steps lie apart (arrays stored time-major, slices along t)
// send the hardware prefetchers to a new page at every step, in cache or
// not: their lines are asked for a step or two ahead, at the same features.
template <class L, class GateRead, class InputRead>
void scan_feature_rows(const ScanProblem &p) {
    const Index row_bytes = p.features * float_bytes;
    const Index sweep_ahead = p.reverse ? -feature_prefetch_bytes : feature_prefetch_bytes;
    const Index steps_ahead = (p.reverse ? -1 : 1) * (row_bytes >= 2048 ? 1 : 2);
    const auto lookahead = [&](Index step_stride) {
        if (step_stride == row_bytes) {
            return p.result_beyond_cache ? sweep_ahead : 0;
        }
        return steps_ahead_offset(steps_ahead, step_stride);
    };
    const Lookahead ahead{lookahead(p.gate_strides[1]), lookahead(p.input_strides[1])};
    if constexpr (L::width > 1) {
        if (ahead.gate != 0 || ahead.input != 0) {
            scan_feature_rows_prefetching<L, GateRead, InputRead, true>(p, ahead);
            return;
        }
    }
    scan_feature_rows_prefetching<L, GateRead, InputRead, false>(p, ahead);
}

template <class L, class GateRead>
void scan_feature_rows_reading_input(const ScanProblem &p) {
    const Index stride = p.input_strides[2];
    if (stride == 4) {
        scan_feature_rows<L, GateRead, ContiguousFeatures>(p);
    } else if (stride == 0) {
        scan_feature_rows<L, GateRead, BroadcastFeatures>(p);
    } else {
        scan_feature_rows<L, GateRead, StridedFeatures>(p);
    }
}

template <class L>
void scan_by_feature_rows(const ScanProblem &p) {
    const Index stride = p.gate_strides[2];
    if (stride == 4) {
        scan_feature_rows_reading_input<L, ContiguousFeatures>(p);
    } else if (stride == 0) {
        scan_feature_rows_reading_input<L, BroadcastFeatures>(p);
    } else {
        scan_feature_rows_reading_input<L, StridedFeatures>(p);
    }
}

} // namespace
} // namespace scan
} // namespace snn
