// The scan's access paths, written once over a lane type `L` (SSE2, AVX2, or
// a single portable lane) and compiled once per instruction set.
//
// Every path applies, to every (b, d) chain and in scan order, the same four
// float32 operations: carried = g*h, complement = 1-g, admitted =
// complement*u, h = carried + admitted. Paths differ only in which chains they
// advance together and how they move data, never in arithmetic, so all paths
// and instruction sets give identical bits.
//
// Everything here has internal linkage: each instruction set's translation
// unit gets its own copy, and no code built for a wider instruction set can
// be picked by the linker for a narrower one.
#pragma once

#include <cstdint>

#include "scan/float_load.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
namespace {

using Index = std::int64_t;

inline float gated_step(float gate, float state, float input) {
    const float carried = gate * state;
    const float complement = 1.0f - gate;
    const float admitted = complement * input;
    return carried + admitted;
}

template <class L>
inline typename L::vec gated_step(typename L::vec gate, typename L::vec state,
                                  typename L::vec input) {
    const typename L::vec carried = L::mul(gate, state);
    const typename L::vec complement = L::sub(L::splat(1.0f), gate);
    const typename L::vec admitted = L::mul(complement, input);
    return L::add(carried, admitted);
}

inline Index step_at(const ScanProblem &p, Index i) {
    return p.reverse ? p.steps - 1 - i : i;
}

inline const char *gate_at(const ScanProblem &p, Index b, Index t, Index d) {
    return p.gate + b * p.gate_strides[0] + t * p.gate_strides[1] + d * p.gate_strides[2];
}

inline const char *input_at(const ScanProblem &p, Index b, Index t, Index d) {
    return p.input + b * p.input_strides[0] + t * p.input_strides[1] + d * p.input_strides[2];
}

inline float initial_state_at(const ScanProblem &p, Index b, Index d) {
    return load_float(p.initial_state + b * p.initial_state_strides[0]
                     + d * p.initial_state_strides[1]);
}

inline float *result_at(const ScanProblem &p, Index b, Index t) {
    return p.result + (b * p.steps + t) * p.features;
}

// One chain on its own, for the chains left over by the vector paths.
inline void scan_single_chain(const ScanProblem &p, Index b, Index d) {
    float h = initial_state_at(p, b, d);
    for (Index i = 0; i < p.steps; ++i) {
        const Index t = step_at(p, i);
        h = gated_step(load_float(gate_at(p, b, t, d)), h, load_float(input_at(p, b, t, d)));
        result_at(p, b, t)[d] = h;
    }
}

// How a row of `width` consecutive features is read from one array.
struct ContiguousFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index d, Index) {
        return L::load(row + d * Index{4});
    }
};

struct BroadcastFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index, Index) {
        return L::splat(load_float(row));
    }
};

struct StridedFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index d, Index stride) {
        return L::gather(row + d * stride, stride);
    }
};

// One step of one batch row in the feature-row path.
template <class L, class GateRead, class InputRead>
struct FeatureRowStep {
    const char *gate_row;
    const char *input_row;
    Index gate_stride;
    Index input_stride;
    float *state;
    float *out;

    void vector_at(Index d) const {
        const typename L::vec h
            = gated_step<L>(GateRead::template load<L>(gate_row, d, gate_stride), L::load(state + d),
                            InputRead::template load<L>(input_row, d, input_stride));
        L::store(state + d, h);
        L::store(out + d, h);
    }

    void scalar_at(Index d) const {
        state[d] = gated_step(load_float(gate_row + d * gate_stride), state[d],
                              load_float(input_row + d * input_stride));
        out[d] = state[d];
    }

    // All features of the row, in ascending or descending memory order.
    void sweep(Index features, bool descending) const {
        constexpr Index width = L::width;
        const Index whole = features - features % width;
        if (!descending) {
            for (Index d = 0; d < whole; d += width) {
                vector_at(d);
            }
            for (Index d = whole; d < features; ++d) {
                scalar_at(d);
            }
        } else {
            for (Index d = features - 1; d >= whole; --d) {
                scalar_at(d);
            }
            for (Index d = whole - width; d >= 0; d -= width) {
                vector_at(d);
            }
        }
    }
};

// Feature rows: the state of `block_rows` batch rows lives in the scratch
// buffer; each step updates it a vector of features at a time. Rows in a
// block are independent, so their updates overlap in the CPU even when a row
// has few features. A reverse scan also walks the features backwards, so
// that the whole pass runs through memory in one direction, which the
// hardware prefetchers follow far better than rows read against the grain.
//
// Results are stored plainly: a fresh result's pages have just been cleared
// by the kernel and are still in cache, where streaming stores gain nothing.
template <class L, class GateRead, class InputRead>
void scan_feature_rows(const ScanProblem &p) {
    const Index features = p.features;
    for (Index b0 = 0; b0 < p.batch; b0 += p.block_rows) {
        const Index rows = p.batch - b0 < p.block_rows ? p.batch - b0 : p.block_rows;
        for (Index r = 0; r < rows; ++r) {
            for (Index d = 0; d < features; ++d) {
                p.state[r * features + d] = initial_state_at(p, b0 + r, d);
            }
        }
        for (Index i = 0; i < p.steps; ++i) {
            const Index t = step_at(p, i);
            for (Index r = 0; r < rows; ++r) {
                const FeatureRowStep<L, GateRead, InputRead> row{
                    gate_at(p, b0 + r, t, 0), input_at(p, b0 + r, t, 0), p.gate_strides[2],
                    p.input_strides[2], p.state + r * features, result_at(p, b0 + r, t)};
                row.sweep(features, p.reverse);
            }
        }
    }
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

// A single feature, contiguous along t: each batch row is one chain, read a
// tile of 16 steps (a cache line) at a time. A square of `width` chains by
// `width` steps is transposed in registers so that one vector holds one step
// of `width` chains, and the results are transposed back and stored along t.
//
// Lane k of a vector runs `k * skew` steps ahead of lane 0. Rows lie a power
// of two apart in memory as often as not, and without the skew the lines a
// tile touches in each array would all fall into the same cache set and
// evict one another. The steps before and after the stretch that all lanes
// share are applied to each chain on its own.
template <class L, bool Reverse, bool Stream>
struct SingleFeatureScan {
    using vec = typename L::vec;
    static constexpr Index width = L::width;
    static constexpr Index tile_steps = 16;
    static constexpr Index squares = tile_steps / width;
    // Steps in scan order: ahead means later in time for a forward scan.
    static constexpr Index direction = Reverse ? -1 : 1;

    const ScanProblem &p;
    Index skew;

    explicit SingleFeatureScan(const ScanProblem &problem)
        : p(problem), skew(problem.steps >= 4 * width * tile_steps ? tile_steps : 0) {}

    // The step that lane k processes while lane 0 processes step t.
    Index lane_step(Index k, Index t) const { return t + direction * k * skew; }

    void store_step(float *destination, vec v) const {
        if (Stream) {
            L::stream(destination, v);
        } else {
            L::store(destination, v);
        }
    }

    // Tiles start at a cache-line boundary of the result: streaming stores
    // must fill whole lines, or each partial line costs a read-modify-write
    // in memory, and plain stores that straddle two lines cost double.
    static Index floats_to_line(const float *destination) {
        const auto misalignment = reinterpret_cast<std::uintptr_t>(destination) % 64;
        return static_cast<Index>((64 - misalignment) % 64 / 4);
    }

    // Where each lane's step t lies is `lane[k] + t * 4` bytes; computing
    // the lanes' bases once keeps the tiles free of address arithmetic.
    struct Lanes {
        const char *gate[width];
        const char *input[width];
        char *out[width];
    };

    Lanes lanes_of(Index first_chain) const {
        Lanes lanes;
        for (Index k = 0; k < width; ++k) {
            const Index skewed = lane_step(k, 0) * Index{4};
            lanes.gate[k] = gate_at(p, first_chain + k, 0, 0) + skewed;
            lanes.input[k] = input_at(p, first_chain + k, 0, 0) + skewed;
            lanes.out[k] = reinterpret_cast<char *>(result_at(p, first_chain + k, 0)) + skewed;
        }
        return lanes;
    }

    void tile(const Lanes &lanes, Index t0, vec &h) const {
        const Index offset = t0 * Index{4};
        // The whole tile is read before any of it is used, so that no line
        // is left half read while the others evict it.
        vec gates[squares][width];
        vec inputs[squares][width];
        for (Index k = 0; k < width; ++k) {
            for (Index square = 0; square < squares; ++square) {
                gates[square][k] = L::load(lanes.gate[k] + offset + square * width * Index{4});
                inputs[square][k] = L::load(lanes.input[k] + offset + square * width * Index{4});
            }
        }
        vec states[squares][width];
        for (Index n = 0; n < squares; ++n) {
            const Index square = Reverse ? squares - 1 - n : n;
            L::transpose(gates[square]);
            L::transpose(inputs[square]);
            for (Index j = 0; j < width; ++j) {
                const Index lane = Reverse ? width - 1 - j : j;
                h = gated_step<L>(gates[square][lane], h, inputs[square][lane]);
                states[square][lane] = h;
            }
            L::transpose(states[square]);
        }
        // Each chain's line is completed before the next is begun.
        for (Index k = 0; k < width; ++k) {
            for (Index square = 0; square < squares; ++square) {
                store_step(reinterpret_cast<float *>(lanes.out[k] + offset + square * width * Index{4}),
                           states[square][k]);
            }
        }
    }

    // A step outside the full tiles, read with gathers: lane k's element
    // lies one row and `skew` steps beyond lane k-1's.
    void single_step(Index first_chain, Index t, vec &h) const {
        const Index step_bytes = direction * skew * Index{4};
        h = gated_step<L>(
            L::gather(gate_at(p, first_chain, t, 0), p.gate_strides[0] + step_bytes), h,
            L::gather(input_at(p, first_chain, t, 0), p.input_strides[0] + step_bytes));
        float lanes[width];
        L::store(lanes, h);
        for (Index k = 0; k < width; ++k) {
            *result_at(p, first_chain + k, lane_step(k, t)) = lanes[k];
        }
    }

    // Steps applied to one chain outside the stretch that all lanes share.
    float chain_steps(Index chain, Index from, Index count, float h) const {
        for (Index n = 0; n < count; ++n) {
            const Index t = from + direction * n;
            h = gated_step(load_float(gate_at(p, chain, t, 0)), h,
                           load_float(input_at(p, chain, t, 0)));
            *result_at(p, chain, t) = h;
        }
        return h;
    }

    void chains(Index first_chain) const {
        const Index start = Reverse ? p.steps - 1 : 0;  // lane 0's first step
        const Index shared = p.steps - (width - 1) * skew;
        float lanes[width];
        for (Index k = 0; k < width; ++k) {
            lanes[k] = chain_steps(first_chain + k, start, k * skew,
                                   initial_state_at(p, first_chain + k, 0));
        }
        vec h = L::load(lanes);
        // In time order lane 0 shares the steps [low, high); those from its
        // first cache-line boundary on go by tiles, the others one at a time.
        const Index low = Reverse ? p.steps - shared : 0;
        const Index high = low + shared;
        const Index first = floats_to_line(result_at(p, first_chain, low));
        const Index tile_low = low + (first < shared ? first : shared);
        const Index tile_high = tile_low + (high - tile_low) / tile_steps * tile_steps;
        const Lanes tile_lanes = lanes_of(first_chain);
        if (!Reverse) {
            for (Index t = low; t < tile_low; ++t) {
                single_step(first_chain, t, h);
            }
            for (Index t0 = tile_low; t0 < tile_high; t0 += tile_steps) {
                tile(tile_lanes, t0, h);
            }
            for (Index t = tile_high; t < high; ++t) {
                single_step(first_chain, t, h);
            }
        } else {
            for (Index t = high - 1; t >= tile_high; --t) {
                single_step(first_chain, t, h);
            }
            for (Index t0 = tile_high - tile_steps; t0 >= tile_low; t0 -= tile_steps) {
                tile(tile_lanes, t0, h);
            }
            for (Index t = tile_low - 1; t >= low; --t) {
                single_step(first_chain, t, h);
            }
        }
        L::store(lanes, h);
        for (Index k = 0; k < width; ++k) {
            chain_steps(first_chain + k, lane_step(k, start + direction * shared),
                        (width - 1 - k) * skew, lanes[k]);
        }
    }

    void run() const {
        Index chain = 0;
        for (; chain + width <= p.batch; chain += width) {
            chains(chain);
        }
        for (; chain < p.batch; ++chain) {
            scan_single_chain(p, chain, 0);
        }
        if (Stream) {
            L::fence();
        }
    }
};

template <class L, bool Stream>
void scan_single_feature_storing(const ScanProblem &p) {
    if (p.reverse) {
        SingleFeatureScan<L, true, Stream>(p).run();
    } else {
        SingleFeatureScan<L, false, Stream>(p).run();
    }
}

template <class L>
void scan_single_feature(const ScanProblem &p) {
    // Tiles of every chain must start at the same offset within a cache line.
    const bool aligned = reinterpret_cast<std::uintptr_t>(p.result) % 16 == 0 && p.steps % 16 == 0;
    if (p.stream_result && aligned) {
        scan_single_feature_storing<L, true>(p);
    } else {
        scan_single_feature_storing<L, false>(p);
    }
}

// Features stored time-fastest, staged: blocks of `staged_steps` steps of
// every chain are transposed in registers into a scratch buffer laid out
// (step, feature), and the block is then swept row by row like contiguous
// features. Each chain is read a few cache lines at a time and the result is
// written front to back, which the memory system serves far better than
// scattered pieces of many rows.
template <class L>
void stage_block(const char *base, const Index (&strides)[3], const ScanProblem &p, Index b,
                 Index t_low, Index steps, float *stage) {
    constexpr Index width = L::width;
    const Index features = p.features;
    const char *row = base + b * strides[0] + t_low * strides[1];
    const Index square_steps = steps - steps % width;
    Index d0 = 0;
    for (; d0 + width <= features; d0 += width) {
        for (Index s0 = 0; s0 < square_steps; s0 += width) {
            typename L::vec square[width];
            for (Index k = 0; k < width; ++k) {
                square[k] = L::load(row + (d0 + k) * strides[2] + s0 * Index{4});
            }
            L::transpose(square);
            for (Index j = 0; j < width; ++j) {
                L::store(stage + (s0 + j) * features + d0, square[j]);
            }
        }
        for (Index s = square_steps; s < steps; ++s) {
            for (Index d = d0; d < d0 + width; ++d) {
                stage[s * features + d] = load_float(row + d * strides[2] + s * Index{4});
            }
        }
    }
    for (Index s = 0; s < steps; ++s) {
        for (Index d = d0; d < features; ++d) {
            stage[s * features + d] = load_float(row + d * strides[2] + s * Index{4});
        }
    }
}

template <class L, bool Reverse>
void scan_staged_features_directed(const ScanProblem &p) {
    const Index features = p.features;
    float *gate_stage = p.scratch;
    float *input_stage = p.scratch + p.staged_steps * features;
    const Index blocks = (p.steps + p.staged_steps - 1) / p.staged_steps;
    for (Index b = 0; b < p.batch; ++b) {
        for (Index d = 0; d < features; ++d) {
            p.state[d] = initial_state_at(p, b, d);
        }
        for (Index n = 0; n < blocks; ++n) {
            const Index block = Reverse ? blocks - 1 - n : n;
            const Index t_low = block * p.staged_steps;
            const Index steps = p.steps - t_low < p.staged_steps ? p.steps - t_low : p.staged_steps;
            stage_block<L>(p.gate, p.gate_strides, p, b, t_low, steps, gate_stage);
            stage_block<L>(p.input, p.input_strides, p, b, t_low, steps, input_stage);
            for (Index i = 0; i < steps; ++i) {
                const Index s = Reverse ? steps - 1 - i : i;
                const FeatureRowStep<L, ContiguousFeatures, ContiguousFeatures> row{
                    reinterpret_cast<const char *>(gate_stage + s * features),
                    reinterpret_cast<const char *>(input_stage + s * features),
                    4, 4, p.state, result_at(p, b, t_low + s)};
                row.sweep(features, Reverse);
            }
        }
    }
}

template <class L>
void scan_staged_features(const ScanProblem &p) {
    if (p.reverse) {
        scan_staged_features_directed<L, true>(p);
    } else {
        scan_staged_features_directed<L, false>(p);
    }
}

// Paired rows: with four contiguous features, one 8-lane vector holds the
// state of two batch rows. Each pair is three memory streams, far apart from
// the next pair's: one pair at a time keeps the streams few enough for the
// prefetchers, and the chain latency still hides behind the memory traffic.
// Results are stored plainly; streaming stores would interleave partial
// lines of the two rows.
template <class L>
void scan_row_pair(const ScanProblem &p, Index first) {
    float lanes[8];
    for (Index k = 0; k < 8; ++k) {
        lanes[k] = initial_state_at(p, first + k / 4, k % 4);
    }
    typename L::vec h = L::load(lanes);
    for (Index i = 0; i < p.steps; ++i) {
        const Index t = step_at(p, i);
        h = gated_step<L>(L::load_pair(gate_at(p, first, t, 0), gate_at(p, first + 1, t, 0)), h,
                          L::load_pair(input_at(p, first, t, 0), input_at(p, first + 1, t, 0)));
        L::store_pair(result_at(p, first, t), result_at(p, first + 1, t), h);
    }
}

template <class L>
void scan_row_pairs(const ScanProblem &p) {
    Index b = 0;
    for (; b + 2 <= p.batch; b += 2) {
        scan_row_pair<L>(p, b);
    }
    for (; b < p.batch; ++b) {
        for (Index d = 0; d < 4; ++d) {
            scan_single_chain(p, b, d);
        }
    }
}

// Picks the path for the problem's layout. The choice affects speed only.
template <class L>
void run_scan(const ScanProblem &p) {
    constexpr Index width = L::width;
    using Narrow = typename L::single_feature_lanes;
    const bool time_contiguous = p.gate_strides[1] == 4 && p.input_strides[1] == 4;
    const bool features_contiguous = p.gate_strides[2] == 4 && p.input_strides[2] == 4;
    // The dispatcher provides a scratch block exactly when the arrays are
    // stored time-fastest and narrow enough to stage.
    if (width > 1 && p.scratch != nullptr && p.features >= width) {
        scan_staged_features<L>(p);
        return;
    }
    if (width > 1 && time_contiguous && p.steps >= 16 && p.features == 1 && p.batch >= Narrow::width) {
        scan_single_feature<Narrow>(p);
        return;
    }
    if constexpr (L::has_row_pairs) {
        if (p.features == 4 && features_contiguous && p.batch >= 2) {
            scan_row_pairs<L>(p);
            return;
        }
    }
    scan_by_feature_rows<L>(p);
}

} // namespace
} // namespace scan
} // namespace snn
