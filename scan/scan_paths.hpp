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
    constexpr Index width = L::width;
    const Index features = p.features;
    const Index whole = features - features % width;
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
                if (!p.reverse) {
                    for (Index d = 0; d < whole; d += width) {
                        row.vector_at(d);
                    }
                    for (Index d = whole; d < features; ++d) {
                        row.scalar_at(d);
                    }
                } else {
                    for (Index d = features - 1; d >= whole; --d) {
                        row.scalar_at(d);
                    }
                    for (Index d = whole - width; d >= 0; d -= width) {
                        row.vector_at(d);
                    }
                }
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

// Time-major chains: when both gate and input are contiguous along t (a
// single feature, or arrays stored (B, D, T) and viewed as (B, T, D)), each
// chain is read a tile of steps at a time and squares of `width` chains by
// `width` steps are transposed in registers, so that one vector then holds
// one step of `width` chains. `Groups` vectors of chains advance together.
//
// Chains run across features of one batch row (results are then stored a
// row of features at a time), or across batch rows when there is a single
// feature (results are transposed back and stored along t).
//
// Across batch rows, lane k of a vector runs `k * skew` steps ahead of lane
// 0. Rows lie a power of two apart in memory as often as not, and without
// the skew the eight lines a tile touches in each array would all fall into
// the same cache set and evict one another. The steps before and after the
// common stretch are applied to each chain on its own.
template <class L, bool AcrossBatch, bool Reverse, bool Stream>
struct TimeMajorScan {
    using vec = typename L::vec;
    static constexpr Index width = L::width;
    // Chains across batch rows are far apart in memory: one group keeps the
    // number of streams low. Chains across features share output rows: four
    // groups fill whole cache lines of each row.
    static constexpr int max_groups = AcrossBatch ? 1 : 4;
    // A tile spans a cache line of each chain (16 steps), so that every line
    // is read once.
    static constexpr Index tile_steps = 16;
    static constexpr Index squares = tile_steps / width;
    // Chains are read from far-apart addresses that the hardware prefetchers
    // do not follow; asking for the lines some tiles ahead hides the latency.
    static constexpr Index prefetch_bytes = Reverse ? -512 : 512;
    // Steps in scan order: ahead means later in time for a forward scan.
    static constexpr Index direction = Reverse ? -1 : 1;

    const ScanProblem &p;
    Index outer;  // the batch row when chains run across features
    const char *gate_base;
    const char *input_base;
    Index gate_chain_stride;
    Index input_chain_stride;
    Index skew;  // steps by which each lane runs ahead of the previous one

    TimeMajorScan(const ScanProblem &problem, Index row)
        : p(problem), outer(row),
          gate_base(problem.gate + (AcrossBatch ? 0 : row * problem.gate_strides[0])),
          input_base(problem.input + (AcrossBatch ? 0 : row * problem.input_strides[0])),
          gate_chain_stride(AcrossBatch ? problem.gate_strides[0] : problem.gate_strides[2]),
          input_chain_stride(AcrossBatch ? problem.input_strides[0] : problem.input_strides[2]),
          skew(AcrossBatch && problem.steps >= 4 * width * tile_steps ? tile_steps : 0) {}

    // The step that lane k processes while lane 0 processes step t.
    Index lane_step(Index k, Index t) const { return t + direction * k * skew; }

    const char *gate_step(Index chain, Index t) const {
        return gate_base + chain * gate_chain_stride + t * Index{4};
    }
    const char *input_step(Index chain, Index t) const {
        return input_base + chain * input_chain_stride + t * Index{4};
    }
    float *out_step(Index chain, Index t) const {
        return AcrossBatch ? p.result + chain * p.steps + t : result_at(p, outer, t) + chain;
    }

    void store_step(float *destination, vec v) const {
        if (Stream) {
            L::stream(destination, v);
        } else {
            L::store(destination, v);
        }
    }

    // Tiles start at a cache-line boundary of the result: streaming stores
    // must fill whole lines, or each partial line costs a read-modify-write
    // in memory, and plain stores that straddle two lines cost double. The
    // floats before the first boundary are left to single steps or chains.
    static Index floats_to_line(const float *destination) {
        const auto misalignment = reinterpret_cast<std::uintptr_t>(destination) % 64;
        return static_cast<Index>((64 - misalignment) % 64 / 4);
    }

    template <int Groups>
    void tile(Index first_chain, Index t0, vec (&h)[Groups]) const {
        for (int g = 0; g < Groups; ++g) {
            for (Index k = 0; k < width; ++k) {
                const Index chain = first_chain + g * width + k;
                __builtin_prefetch(gate_step(chain, lane_step(k, t0)) + prefetch_bytes);
                __builtin_prefetch(input_step(chain, lane_step(k, t0)) + prefetch_bytes);
            }
        }
        vec states[Groups][squares][width];
        for (Index n = 0; n < squares; ++n) {
            const Index square = Reverse ? squares - 1 - n : n;
            const Index ts = t0 + square * width;
            vec gates[Groups][width];
            vec inputs[Groups][width];
            for (int g = 0; g < Groups; ++g) {
                for (Index k = 0; k < width; ++k) {
                    const Index chain = first_chain + g * width + k;
                    gates[g][k] = L::load(gate_step(chain, lane_step(k, ts)));
                    inputs[g][k] = L::load(input_step(chain, lane_step(k, ts)));
                }
                L::transpose(gates[g]);
                L::transpose(inputs[g]);
            }
            for (Index j = 0; j < width; ++j) {
                const Index lane = Reverse ? width - 1 - j : j;
                for (int g = 0; g < Groups; ++g) {
                    h[g] = gated_step<L>(gates[g][lane], h[g], inputs[g][lane]);
                    if (AcrossBatch) {
                        states[g][square][lane] = h[g];
                    } else {
                        store_step(out_step(first_chain + g * width, ts + lane), h[g]);
                    }
                }
            }
        }
        if (AcrossBatch) {
            for (int g = 0; g < Groups; ++g) {
                for (Index square = 0; square < squares; ++square) {
                    L::transpose(states[g][square]);
                }
                // Each chain's line is completed before the next is begun.
                for (Index k = 0; k < width; ++k) {
                    const Index chain = first_chain + g * width + k;
                    for (Index square = 0; square < squares; ++square) {
                        store_step(out_step(chain, lane_step(k, t0 + square * width)),
                                   states[g][square][k]);
                    }
                }
            }
        }
    }

    // A step outside the full tiles, read across chains with gathers: lane
    // k's element lies one chain stride and `skew` steps beyond lane k-1's.
    template <int Groups>
    void single_step(Index first_chain, Index t, vec (&h)[Groups]) const {
        const Index step_bytes = direction * skew * Index{4};
        for (int g = 0; g < Groups; ++g) {
            const Index chain = first_chain + g * width;
            h[g] = gated_step<L>(L::gather(gate_step(chain, t), gate_chain_stride + step_bytes), h[g],
                                 L::gather(input_step(chain, t), input_chain_stride + step_bytes));
            if (AcrossBatch) {
                float lanes[width];
                L::store(lanes, h[g]);
                for (Index k = 0; k < width; ++k) {
                    *out_step(chain + k, lane_step(k, t)) = lanes[k];
                }
            } else {
                L::store(out_step(chain, t), h[g]);
            }
        }
    }

    // Steps applied to one chain outside the stretch that all lanes share.
    float chain_steps(Index chain, Index from, Index count, float h) const {
        for (Index n = 0; n < count; ++n) {
            const Index t = from + direction * n;
            h = gated_step(load_float(gate_step(chain, t)), h, load_float(input_step(chain, t)));
            *out_step(chain, t) = h;
        }
        return h;
    }

    template <int Groups>
    void chains(Index first_chain) const {
        const Index start = Reverse ? p.steps - 1 : 0;  // lane 0's first step
        const Index shared = p.steps - (width - 1) * skew;  // steps every lane takes in step
        vec h[Groups];
        for (int g = 0; g < Groups; ++g) {
            float lanes[width];
            for (Index k = 0; k < width; ++k) {
                const Index chain = first_chain + g * width + k;
                const float initial = AcrossBatch ? initial_state_at(p, chain, 0)
                                                  : initial_state_at(p, outer, chain);
                lanes[k] = chain_steps(chain, start, k * skew, initial);
            }
            h[g] = L::load(lanes);
        }
        // Of lane 0's shared steps, those from a cache-line boundary on go by
        // tiles, the others one at a time. In time order the shared stretch
        // is [low, high).
        const Index low = Reverse ? p.steps - shared : 0;
        const Index high = low + shared;
        const Index first = AcrossBatch ? floats_to_line(out_step(first_chain, low)) : 0;
        const Index lead = first < shared ? first : shared;
        const Index tile_low = low + lead;
        const Index tile_high = tile_low + (shared - lead) / tile_steps * tile_steps;
        if (!Reverse) {
            for (Index t = low; t < tile_low; ++t) {
                single_step<Groups>(first_chain, t, h);
            }
            for (Index t0 = tile_low; t0 < tile_high; t0 += tile_steps) {
                tile<Groups>(first_chain, t0, h);
            }
            for (Index t = tile_high; t < high; ++t) {
                single_step<Groups>(first_chain, t, h);
            }
        } else {
            for (Index t = high - 1; t >= tile_high; --t) {
                single_step<Groups>(first_chain, t, h);
            }
            for (Index t0 = tile_high - tile_steps; t0 >= tile_low; t0 -= tile_steps) {
                tile<Groups>(first_chain, t0, h);
            }
            for (Index t = tile_low - 1; t >= low; --t) {
                single_step<Groups>(first_chain, t, h);
            }
        }
        for (int g = 0; g < Groups; ++g) {
            float lanes[width];
            L::store(lanes, h[g]);
            for (Index k = 0; k < width; ++k) {
                const Index chain = first_chain + g * width + k;
                const Index remaining = (width - 1 - k) * skew;
                chain_steps(chain, lane_step(k, start + direction * shared), remaining, lanes[k]);
            }
        }
    }

    void run(Index chain_count) const {
        Index chain = 0;
        if (!AcrossBatch) {
            const Index lead = floats_to_line(out_step(0, 0));
            for (; chain < lead && chain < chain_count; ++chain) {
                scan_single_chain(p, outer, chain);
            }
        }
        for (; chain + max_groups * width <= chain_count; chain += max_groups * width) {
            chains<max_groups>(chain);
        }
        for (; chain + width <= chain_count; chain += width) {
            chains<1>(chain);
        }
        for (; chain < chain_count; ++chain) {
            if (AcrossBatch) {
                scan_single_chain(p, chain, 0);
            } else {
                scan_single_chain(p, outer, chain);
            }
        }
    }
};

template <class L, bool AcrossBatch, bool Reverse, bool Stream>
void scan_time_major_directed(const ScanProblem &p) {
    if (AcrossBatch) {
        TimeMajorScan<L, true, Reverse, Stream>(p, 0).run(p.batch);
    } else {
        for (Index b = 0; b < p.batch; ++b) {
            TimeMajorScan<L, false, Reverse, Stream>(p, b).run(p.features);
        }
    }
    if (Stream) {
        L::fence();
    }
}

template <class L, bool AcrossBatch, bool Stream>
void scan_time_major_storing(const ScanProblem &p) {
    if (p.reverse) {
        scan_time_major_directed<L, AcrossBatch, true, Stream>(p);
    } else {
        scan_time_major_directed<L, AcrossBatch, false, Stream>(p);
    }
}

template <class L, bool AcrossBatch>
void scan_time_major(const ScanProblem &p) {
    // Every chain (across batch rows) or every row (across features) must
    // start at the same offset within a cache line, so that one choice of
    // tile boundaries fills whole lines for all of them.
    const Index row = AcrossBatch ? p.steps : p.features;
    const bool aligned = reinterpret_cast<std::uintptr_t>(p.result) % 16 == 0 && row % 16 == 0;
    if (p.stream_result && aligned) {
        scan_time_major_storing<L, AcrossBatch, true>(p);
    } else {
        scan_time_major_storing<L, AcrossBatch, false>(p);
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
    const bool time_contiguous = p.gate_strides[1] == 4 && p.input_strides[1] == 4;
    const bool features_contiguous = p.gate_strides[2] == 4 && p.input_strides[2] == 4;
    if (width > 1 && time_contiguous && p.steps >= 16) {
        if (p.features == 1 && p.batch >= width) {
            scan_time_major<L, true>(p);
            return;
        }
        if (p.features >= width && !features_contiguous) {
            scan_time_major<L, false>(p);
            return;
        }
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
