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
// chain is read a tile of `width` steps at a time and the tiles of `width`
// chains are transposed in registers, so that one vector then holds one step
// of `width` chains. `Groups` vectors of chains advance together to hide the
// latency of the dependent multiply and add.
//
// Chains run across features of one batch row (results are then stored a
// row of features at a time), or across batch rows when there is a single
// feature (results are transposed back and stored along t).
template <class L, bool AcrossBatch, bool Stream>
struct TimeMajorScan {
    using vec = typename L::vec;
    static constexpr Index width = L::width;
    // Chains across batch rows are far apart in memory: one group keeps the
    // number of streams low. Chains across features share output rows: four
    // groups fill whole cache lines of each row.
    static constexpr int max_groups = AcrossBatch ? 1 : 4;

    const ScanProblem &p;
    Index outer;  // the batch row when chains run across features
    const char *gate_base;
    const char *input_base;
    Index gate_chain_stride;
    Index input_chain_stride;

    TimeMajorScan(const ScanProblem &problem, Index row)
        : p(problem), outer(row),
          gate_base(problem.gate + (AcrossBatch ? 0 : row * problem.gate_strides[0])),
          input_base(problem.input + (AcrossBatch ? 0 : row * problem.input_strides[0])),
          gate_chain_stride(AcrossBatch ? problem.gate_strides[0] : problem.gate_strides[2]),
          input_chain_stride(AcrossBatch ? problem.input_strides[0] : problem.input_strides[2]) {}

    float *out_row(Index chain, Index t) const {
        return AcrossBatch ? p.result + chain * p.steps + t : result_at(p, outer, t) + chain;
    }

    void store_step(float *destination, vec v) const {
        if (Stream) {
            L::stream(destination, v);
        } else {
            L::store(destination, v);
        }
    }

    // A tile spans a cache line of each chain (16 steps), so that every line
    // is read once even when the chains' strides map them to the same cache
    // sets; it is transposed as `sub_tiles` squares of `width` x `width`.
    static constexpr Index tile_steps = 16;
    static constexpr Index line_floats = 16;
    // Chains are read from far-apart addresses that the hardware prefetchers
    // do not follow; asking for the lines some tiles ahead hides the latency.
    static constexpr Index prefetch_bytes = 512;

    // Streaming stores must fill whole cache lines, or each partial line
    // costs a read-modify-write in memory: the floats before the first line
    // boundary of `destination` are left to plainly stored steps or chains.
    static Index floats_to_line(const float *destination) {
        const auto misalignment = reinterpret_cast<std::uintptr_t>(destination) % 64;
        return static_cast<Index>((64 - misalignment) % 64 / 4);
    }
    static constexpr Index sub_tiles = tile_steps / width;

    template <int Groups>
    void tile(Index first_chain, Index t0, vec (&h)[Groups]) const {
        vec gates[Groups][sub_tiles][width];
        vec inputs[Groups][sub_tiles][width];
        for (int g = 0; g < Groups; ++g) {
            for (Index k = 0; k < width; ++k) {
                const Index chain = first_chain + g * width + k;
                const char *gate_chain = gate_base + chain * gate_chain_stride + t0 * Index{4};
                const char *input_chain = input_base + chain * input_chain_stride + t0 * Index{4};
                const Index ahead = p.reverse ? -prefetch_bytes : prefetch_bytes;
                __builtin_prefetch(gate_chain + ahead);
                __builtin_prefetch(input_chain + ahead);
                for (Index s = 0; s < sub_tiles; ++s) {
                    gates[g][s][k] = L::load(gate_chain + s * width * Index{4});
                    inputs[g][s][k] = L::load(input_chain + s * width * Index{4});
                }
            }
            for (Index s = 0; s < sub_tiles; ++s) {
                L::transpose(gates[g][s]);
                L::transpose(inputs[g][s]);
            }
        }
        vec states[Groups][sub_tiles][width];
        for (Index js = 0; js < sub_tiles; ++js) {
            const Index s = p.reverse ? sub_tiles - 1 - js : js;
            for (Index j = 0; j < width; ++j) {
                const Index lane = p.reverse ? width - 1 - j : j;
                for (int g = 0; g < Groups; ++g) {
                    h[g] = gated_step<L>(gates[g][s][lane], h[g], inputs[g][s][lane]);
                    if (AcrossBatch) {
                        states[g][s][lane] = h[g];
                    } else {
                        store_step(out_row(first_chain + g * width, t0 + s * width + lane), h[g]);
                    }
                }
            }
        }
        if (AcrossBatch) {
            for (int g = 0; g < Groups; ++g) {
                for (Index s = 0; s < sub_tiles; ++s) {
                    L::transpose(states[g][s]);
                }
                for (Index k = 0; k < width; ++k) {
                    for (Index s = 0; s < sub_tiles; ++s) {
                        store_step(out_row(first_chain + g * width + k, t0 + s * width), states[g][s][k]);
                    }
                }
            }
        }
    }

    // A step outside the full tiles, read across chains with gathers.
    template <int Groups>
    void single_step(Index first_chain, Index t, vec (&h)[Groups]) const {
        for (int g = 0; g < Groups; ++g) {
            const Index chain = first_chain + g * width;
            h[g] = gated_step<L>(
                L::gather(gate_base + chain * gate_chain_stride + t * Index{4}, gate_chain_stride),
                h[g],
                L::gather(input_base + chain * input_chain_stride + t * Index{4}, input_chain_stride));
            if (AcrossBatch) {
                float lanes[width];
                L::store(lanes, h[g]);
                for (Index k = 0; k < width; ++k) {
                    *out_row(chain + k, t) = lanes[k];
                }
            } else {
                L::store(out_row(chain, t), h[g]);
            }
        }
    }

    template <int Groups>
    void chains(Index first_chain) const {
        vec h[Groups];
        for (int g = 0; g < Groups; ++g) {
            float lanes[width];
            for (Index k = 0; k < width; ++k) {
                const Index chain = first_chain + g * width + k;
                lanes[k] = AcrossBatch ? initial_state_at(p, chain, 0) : initial_state_at(p, outer, chain);
            }
            h[g] = L::load(lanes);
        }
        // Steps [first, first + whole) go by tiles, the rest one at a time.
        const Index first = AcrossBatch && Stream ? floats_to_line(out_row(first_chain, 0)) : 0;
        const Index lead = first < p.steps ? first : p.steps;
        const Index whole = (p.steps - lead) - (p.steps - lead) % tile_steps;
        const Index end = lead + whole;
        if (!p.reverse) {
            for (Index t = 0; t < lead; ++t) {
                single_step<Groups>(first_chain, t, h);
            }
            for (Index t0 = lead; t0 < end; t0 += tile_steps) {
                tile<Groups>(first_chain, t0, h);
            }
            for (Index t = end; t < p.steps; ++t) {
                single_step<Groups>(first_chain, t, h);
            }
        } else {
            for (Index t = p.steps - 1; t >= end; --t) {
                single_step<Groups>(first_chain, t, h);
            }
            for (Index t0 = end - tile_steps; t0 >= lead; t0 -= tile_steps) {
                tile<Groups>(first_chain, t0, h);
            }
            for (Index t = lead - 1; t >= 0; --t) {
                single_step<Groups>(first_chain, t, h);
            }
        }
    }

    void run(Index chain_count) const {
        Index chain = 0;
        if (!AcrossBatch && Stream) {
            const Index lead = floats_to_line(out_row(0, 0));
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

template <class L, bool AcrossBatch, bool Stream>
void scan_time_major_storing(const ScanProblem &p) {
    if (AcrossBatch) {
        TimeMajorScan<L, true, Stream>(p, 0).run(p.batch);
    } else {
        for (Index b = 0; b < p.batch; ++b) {
            TimeMajorScan<L, false, Stream>(p, b).run(p.features);
        }
    }
    if (Stream) {
        L::fence();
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
