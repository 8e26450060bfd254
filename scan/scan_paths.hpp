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
#include <cstring>
#include <numeric>
#include <type_traits>

#include "scan/float_load.hpp"
#include "scan/force_inline.hpp"
#include "scan/lanes_portable.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
namespace {

using Index = std::int64_t;

// One step, in this order of operations and operands on every path (see
// ordered_arithmetic.hpp for why the order is pinned).
inline float gated_step(float gate, float state, float input) {
    const float carried = ordered_mul(gate, state);
    const float complement = 1.0f - gate;
    const float admitted = ordered_mul(complement, input);
    return ordered_add(carried, admitted);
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

// Batch rows whose whole state rows fit the state buffer together (at least one).
inline Index rows_in_state(const ScanProblem &p) {
    return p.state_floats / p.features > 1 ? p.state_floats / p.features : 1;
}

// Floats from `address` to the next multiple of `unit` bytes.
inline Index floats_to_boundary(const void *address, std::uintptr_t unit) {
    const auto misalignment = reinterpret_cast<std::uintptr_t>(address) % unit;
    return static_cast<Index>((unit - misalignment) % unit / sizeof(float));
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

inline void scan_single_row(const ScanProblem &p, Index b) {
    for (Index d = 0; d < p.features; ++d) {
        scan_single_chain(p, b, d);
    }
}

// Asks for the line `offset` bytes from `address`. The address is formed
// as an integer: it may lie outside the array, which a prefetch tolerates
// and pointer arithmetic does not.
inline void prefetch_at(const void *address, Index offset) {
    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(address)
                                                      + static_cast<std::uintptr_t>(offset)));
}

// Calls `scan` with the direction of the scan as a compile-time constant.
template <class Scan>
void in_scan_direction(const ScanProblem &p, Scan &&scan) {
    if (p.reverse) {
        scan(std::true_type{});
    } else {
        scan(std::false_type{});
    }
}

// Calls `scan` with `count` as a compile-time constant from `Low` to
// `High`; a count outside them goes to the nearer end. Returns what `scan`
// returns.
template <int Low, int High, class Scan>
decltype(auto) with_count(Index count, Scan &&scan) {
    if constexpr (Low < High) {
        if (count <= Low) {
            return scan(std::integral_constant<int, Low>{});
        }
        return with_count<Low + 1, High>(count, scan);
    } else {
        return scan(std::integral_constant<int, High>{});
    }
}

// The steps in scan order, in tiles of `tile_steps`: `step(t, slot)` for
// each, `slot` being its place in the tile in ascending t, as the result
// holds the steps; then `flush(t_low, count)` with the tile's lowest step
// and its length.
template <bool Reverse, class Step, class Flush>
QUORVEL_FORCE_INLINE void in_step_tiles(Index steps, Index tile_steps, Step &&step, Flush &&flush) {
    for (Index i0 = 0; i0 < steps; i0 += tile_steps) {
        const Index count = steps - i0 < tile_steps ? steps - i0 : tile_steps;
        for (Index k = 0; k < count; ++k) {
            step(Reverse ? steps - 1 - (i0 + k) : i0 + k, Reverse ? count - 1 - k : k);
        }
        flush(Reverse ? steps - i0 - count : i0, count);
    }
}

// How a row of `width` consecutive features is read from one array, and
// how the features `ahead` bytes further on are asked for early.
struct ContiguousFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index d, Index) {
        return L::load(row + d * Index{4});
    }
    static void prefetch(const char *row, Index ahead) { prefetch_at(row, ahead); }
};

struct BroadcastFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index, Index) {
        return L::splat(load_float(row));
    }
    static void prefetch(const char *, Index) {}
};

// Rows read with a stride are left to the hardware prefetchers.
struct StridedFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index d, Index stride) {
        return L::gather(row + d * stride, stride);
    }
    static void prefetch(const char *, Index) {}
};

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
    // vectors, four SSE2 ones, two floats for the one-lane kernel. SSE2
    // with two vectors an iteration ran 9 % slower on rows in cache.
    static constexpr Index line_vectors = L::width > 1 ? 64 / (L::width * Index{4}) : 2;
    static constexpr Index line_features = line_vectors * L::width;

    // `count` lines of vectors from feature `first` on, upwards or
    // downwards. The view only ever moves to features that exist: one past
    // the end of a row stored backwards would lie before the array.
    //
    // With `Prefetch`, each line asks for the inputs `ahead` of it. The
    // hardware prefetchers alone keep up only for some placements of the
    // arrays relative to one another: for others, large scans ran 10 to
    // 35 % slower than an elementwise add over the same arrays.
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
    // hold the same bits. One float at a time, those features took a third
    // of the time of a row of 96 features in cache. Rows narrower than a
    // vector go one float at a time.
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
// the scratch buffer. Kept in the buffer and stored there at every step
// as well, the state cost a store per vector: 15 to 20 % of the time of
// SSE2 rows in cache, about nothing on AVX2. Rows in a block are
// independent, so their updates overlap in the CPU even when a row
// has few features. A reverse scan also walks the features, and the rows
// of a block, backwards, so that the whole pass runs through memory in one
// direction, which the hardware prefetchers follow far better than rows
// read against the grain: with the rows of a block taken upwards, reverse
// scans of time-major arrays took up to 40 % longer.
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
// not: their lines are asked for a step or two ahead, at the same features,
// which made time-major arrays of 128 to 1024 features 25 to 35 % faster.
template <class L, class GateRead, class InputRead>
void scan_feature_rows(const ScanProblem &p) {
    const Index row_bytes = p.features * Index{4};
    const Index sweep_ahead = p.reverse ? -feature_prefetch_bytes : feature_prefetch_bytes;
    const Index steps_ahead = (p.reverse ? -1 : 1) * (row_bytes >= 2048 ? 1 : 2);
    const auto lookahead = [&](Index step_stride) {
        if (step_stride == row_bytes) {
            return p.stream_result ? sweep_ahead : 0;
        }
        return steps_ahead * step_stride;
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

// A single feature, contiguous along t: each batch row is one chain, read a
// tile of 16 steps (a cache line) at a time. Quads of four steps of `width`
// chains are transposed in registers so that one vector holds one step of
// `width` chains, and the results are transposed back and stored along t.
// `Groups` such vectors advance side by side: one vector's update waits on
// the previous step's, and independent groups fill that wait.
//
// Each lane runs `chains_per_lane` consecutive chains, one after another.
// When every array holds its rows back to back, a lane's chains form one
// run in memory: the lane goes on into its next chain at whatever step of
// a tile it reaches it, restarting from that chain's initial state.
// Otherwise each lane runs one chain, and the lanes move on to the next
// `lanes_per_pass` chains together.
//
// Lane k runs `k * skew` steps ahead of lane 0. Rows lie a power of two
// apart in memory as often as not, and without the skew the lines a tile
// touches in each array would all fall into the same cache set and evict
// one another. The steps before and after the stretch that all lanes share
// are taken by all lanes together, unskewed.
template <class L, bool Reverse, bool Stream, int Groups>
struct SingleFeatureScan {
    using vec = typename L::vec;
    static constexpr Index width = L::width;
    static constexpr Index lanes_per_pass = Groups * width;
    static constexpr Index tile_steps = 16;
    static constexpr Index quads = tile_steps / 4;
    static constexpr Index prefetch_tiles = 16;
    // Steps in scan order: ahead means later in time for a forward scan.
    static constexpr Index direction = Reverse ? -1 : 1;
    // Chains this long are skewed, and only chains this long are joined:
    // a lane's steps outside the shared stretch then lie in its first or
    // its last chain, and few tiles hold the first step of a chain.
    static constexpr Index min_joined_steps = 4 * lanes_per_pass * tile_steps;
    // Lanes skewed by one line are enough for arrays that share the
    // result's alignment. A tile whose lines are not the result's (the
    // inputs need not share its alignment) touches two lines of that array
    // in each lane, and the second falls into the set of the next lane's
    // first: up to 12 % slower. Two lines apart they do not meet, but each
    // pass pays for the skew again in the steps before and after its
    // stretch; lanes of one chain each take two only when their chains are
    // long enough for that to be rare.
    static constexpr Index wide_skew = 2 * tile_steps;
    static constexpr Index wide_skew_steps = 16384;
    static_assert(wide_skew % tile_steps == 0,
                  "the steps before and after the stretch go by whole tiles");
    static_assert(min_joined_steps >= lanes_per_pass * wide_skew + tile_steps,
                  "a lane's lead-in and its single steps must stay within its first chain");
    // Results streamed to memory come with chains long enough that the
    // hand-overs cost little; a restarting tile compiled in beside the
    // streaming one made the compiler spill more in it, 5 % slower.
    static constexpr bool joinable = !Stream;

    const ScanProblem &p;
    Index chains_per_lane;
    // The steps each lane takes: its chains, one after another.
    Index span;
    Index skew;

    SingleFeatureScan(const ScanProblem &problem, Index lane_chains)
        : p(problem), chains_per_lane(lane_chains), span(lane_chains * problem.steps),
          skew(skew_for(problem, lane_chains)) {}

    static Index skew_for(const ScanProblem &problem, Index lane_chains) {
        if (problem.steps < min_joined_steps) {
            return 0;
        }
        return lane_chains > 1 || problem.steps >= wide_skew_steps ? wide_skew : tile_steps;
    }

    // Whether lanes can run several chains each: rows back to back in the
    // inputs, as they always are in the result.
    static bool chains_join(const ScanProblem &problem) {
        const Index row_bytes = problem.steps * Index{4};
        return problem.gate_strides[0] == row_bytes && problem.input_strides[0] == row_bytes
               && problem.steps >= min_joined_steps;
    }

    // The step that lane k processes while lane 0 processes step t. Steps
    // count along the lane's chains: step t of lane k lies in chain
    // lane_chain(first, k) + t / steps when the lane runs several.
    Index lane_step(Index k, Index t) const { return t + direction * k * skew; }
    Index lane_chain(Index first_chain, Index k) const { return first_chain + k * chains_per_lane; }
    // The chain that lane k starts with.
    Index first_scanned_chain(Index first_chain, Index k) const {
        return lane_chain(first_chain, k) + (Reverse ? chains_per_lane - 1 : 0);
    }

    // Lane k's step t lies `k * lane_bytes + t * 4` bytes past lane 0's
    // step 0 in each array. A base and a lane distance per array are few
    // enough to stay in registers, where a pointer per lane would not be.
    struct Lanes {
        const char *gate;
        const char *input;
        char *out;
        Index gate_lane_bytes;
        Index input_lane_bytes;
        Index out_lane_bytes;
    };

    Lanes lanes_of(Index first_chain, Index lane_skew) const {
        const Index skew_bytes = direction * lane_skew * Index{4};
        return Lanes{gate_at(p, first_chain, 0, 0),
                     input_at(p, first_chain, 0, 0),
                     reinterpret_cast<char *>(result_at(p, first_chain, 0)),
                     chains_per_lane * p.gate_strides[0] + skew_bytes,
                     chains_per_lane * p.input_strides[0] + skew_bytes,
                     chains_per_lane * p.steps * Index{4} + skew_bytes};
    }

    // The lanes that reach the first step of their next chain within a
    // tile, at each of its steps in scan order, and the states they restart
    // from.
    struct Restarts {
        std::uint32_t lanes_at[tile_steps];
        float state[lanes_per_pass];
    };
    static_assert(lanes_per_pass <= 32, "a lane mask must hold every lane");

    // The lanes' states, lane k in group k / width, to and from floats.
    static void load_lanes(vec (&h)[Groups], const float (&values)[lanes_per_pass]) {
        for (Index group = 0; group < Groups; ++group) {
            h[group] = L::load(values + group * width);
        }
    }
    static void store_lanes(float (&values)[lanes_per_pass], const vec (&h)[Groups]) {
        for (Index group = 0; group < Groups; ++group) {
            L::store(values + group * width, h[group]);
        }
    }

    static void restart(vec (&h)[Groups], std::uint32_t lanes, const float (&state)[lanes_per_pass]) {
        float values[lanes_per_pass];
        store_lanes(values, h);
        for (Index k = 0; k < lanes_per_pass; ++k) {
            if ((lanes >> k) & 1u) {
                values[k] = state[k];
            }
        }
        load_lanes(h, values);
    }

    template <bool Restart>
    void tile(const Lanes &lanes, Index t0, vec (&h)[Groups], const Restarts &restarts) const {
        if constexpr (Stream) {
            // Results this large have inputs to match, which come from
            // memory: each chain's line `prefetch_tiles` tiles on is asked
            // for now. The hardware prefetchers alone, with this many
            // streams, left the scan 15 to 25 % slower for some placements
            // of the arrays.
            const Index ahead = (t0 + direction * prefetch_tiles * tile_steps) * Index{4};
            for (Index k = 0; k < lanes_per_pass; ++k) {
                prefetch_at(lanes.gate, ahead + k * lanes.gate_lane_bytes);
                prefetch_at(lanes.input, ahead + k * lanes.input_lane_bytes);
            }
        }
        // Streaming stores keep a whole tile, so that each chain's line is
        // written in one go and the write-combining buffers stay few.
        vec states[Groups][Stream ? quads : 1][4];
        for (Index n = 0; n < quads; ++n) {
            const Index quad = Reverse ? quads - 1 - n : n;
            const Index offset = (t0 + quad * 4) * Index{4};
            vec gates[Groups][4];
            vec inputs[Groups][4];
            for (Index group = 0; group < Groups; ++group) {
                L::load_quad(lanes.gate + offset + group * width * lanes.gate_lane_bytes,
                             lanes.gate_lane_bytes, gates[group]);
                L::load_quad(lanes.input + offset + group * width * lanes.input_lane_bytes,
                             lanes.input_lane_bytes, inputs[group]);
            }
            const Index kept = Stream ? quad : 0;
            for (Index j = 0; j < 4; ++j) {
                const Index step = Reverse ? 3 - j : j;
                if constexpr (Restart) {
                    if (restarts.lanes_at[n * 4 + j] != 0) {
                        restart(h, restarts.lanes_at[n * 4 + j], restarts.state);
                    }
                }
                for (Index group = 0; group < Groups; ++group) {
                    h[group] = gated_step<L>(gates[group][step], h[group], inputs[group][step]);
                    states[group][kept][step] = h[group];
                }
            }
            if constexpr (!Stream) {
                for (Index group = 0; group < Groups; ++group) {
                    L::store_quad(lanes.out + offset + group * width * lanes.out_lane_bytes,
                                  lanes.out_lane_bytes, states[group][0]);
                }
            }
        }
        if constexpr (Stream) {
            for (Index group = 0; group < Groups; ++group) {
                L::stream_lines(lanes.out + t0 * Index{4} + group * width * lanes.out_lane_bytes,
                                lanes.out_lane_bytes, states[group]);
            }
        }
    }

    // A step outside the full tiles, read with gathers: lane k's element
    // lies `chains_per_lane` rows and `skew` steps beyond lane k-1's. No
    // lane starts a chain here: lanes run several chains only when they are
    // long enough for that.
    void single_step(Index first_chain, Index t, vec (&h)[Groups]) const {
        const Index skew_bytes = direction * skew * Index{4};
        for (Index group = 0; group < Groups; ++group) {
            const Index chain = lane_chain(first_chain, group * width);
            const Index lane_t = lane_step(group * width, t);
            h[group] = gated_step<L>(
                L::gather(gate_at(p, chain, lane_t, 0),
                          chains_per_lane * p.gate_strides[0] + skew_bytes),
                h[group],
                L::gather(input_at(p, chain, lane_t, 0),
                          chains_per_lane * p.input_strides[0] + skew_bytes));
            float lanes[width];
            L::store(lanes, h[group]);
            for (Index k = 0; k < width; ++k) {
                const Index lane = group * width + k;
                *result_at(p, lane_chain(first_chain, lane), lane_step(lane, t)) = lanes[k];
            }
        }
    }

    // Lane 0's first step, and the steps that every lane of a pass takes
    // in the vector stretch.
    Index start() const { return Reverse ? span - 1 : 0; }
    Index shared() const { return span - (lanes_per_pass - 1) * skew; }
    // The steps that the lanes take together before and after the shared
    // stretch, unskewed: lane k's state after k * skew of the first starts
    // its stretch, and the last are taken again from the results that the
    // stretch wrote just before them, as each lane's last steps. Steps taken
    // twice store the same bits. Taken lane by lane, a float at a time,
    // these steps took a quarter of the time of eight chains of 4096 steps;
    // in tiles, a sixth.
    Index unskewed_steps() const { return (lanes_per_pass - 1) * skew; }

    // Every lane through its steps [low, low + unskewed_steps()) in scan
    // order, a tile at a time; `after(done)` follows each tile.
    template <class After>
    void unskewed_tiles(Index first_chain, Index low, vec (&h)[Groups], After &&after) const {
        static const Restarts none{};
        const Lanes together = lanes_of(first_chain, 0);
        const Index count = unskewed_steps();
        for (Index done = tile_steps; done <= count; done += tile_steps) {
            tile<false>(together, Reverse ? low + count - done : low + done - tile_steps, h, none);
            after(done);
        }
    }

    void lead_in(Index first_chain, float (&lanes)[lanes_per_pass]) const {
        for (Index k = 0; k < lanes_per_pass; ++k) {
            lanes[k] = initial_state_at(p, first_scanned_chain(first_chain, k), 0);
        }
        vec h[Groups];
        load_lanes(h, lanes);
        const Index low = Reverse ? span - unskewed_steps() : 0;
        unskewed_tiles(first_chain, low, h, [&](Index done) {
            if (done % skew == 0) {
                float states[lanes_per_pass];
                store_lanes(states, h);
                lanes[done / skew] = states[done / skew];
            }
        });
    }

    void lead_out(Index first_chain) const {
        const Index count = unskewed_steps();
        if (count == 0) {
            return;
        }
        const Index low = Reverse ? 0 : span - count;
        const Index before = Reverse ? count : low - 1;
        float states[lanes_per_pass];
        for (Index k = 0; k < lanes_per_pass; ++k) {
            states[k] = *result_at(p, lane_chain(first_chain, k), before);
        }
        vec h[Groups];
        load_lanes(h, states);
        unskewed_tiles(first_chain, low, h, [](Index) {});
    }

    // Where each lane next starts a chain, as lane 0's step in scan order
    // at that moment, and which chain that is.
    struct ChainStarts {
        Index at[lanes_per_pass];
        Index chain[lanes_per_pass];
        Index earliest;
    };

    ChainStarts chain_starts(Index first_chain) const {
        ChainStarts starts;
        for (Index k = 0; k < lanes_per_pass; ++k) {
            starts.at[k] = chains_per_lane > 1 ? p.steps - k * skew : span;
            starts.chain[k] = first_scanned_chain(first_chain, k) + direction;
        }
        starts.earliest = earliest_of(starts.at);
        return starts;
    }

    static Index earliest_of(const Index (&at)[lanes_per_pass]) {
        Index earliest = at[0];
        for (Index k = 1; k < lanes_per_pass; ++k) {
            earliest = at[k] < earliest ? at[k] : earliest;
        }
        return earliest;
    }

    // The tile at t0, whose first step in scan order is lane 0's step
    // `scanned`; lanes that reach a chain's first step in it restart there.
    void tile_restarting(const Lanes &lanes, Index t0, Index scanned, vec (&h)[Groups],
                         ChainStarts &starts) const {
        static const Restarts none{};
        if (!joinable || starts.earliest >= scanned + tile_steps) {
            tile<false>(lanes, t0, h, none);
            return;
        }
        Restarts restarts{};
        for (Index k = 0; k < lanes_per_pass; ++k) {
            if (starts.at[k] < scanned + tile_steps) {
                restarts.lanes_at[starts.at[k] - scanned] |= std::uint32_t{1} << k;
                restarts.state[k] = initial_state_at(p, starts.chain[k], 0);
                starts.at[k] += p.steps;
                starts.chain[k] += direction;
            }
        }
        starts.earliest = earliest_of(starts.at);
        tile<true>(lanes, t0, h, restarts);
    }

    // The shared stretch, from the states in `lanes`.
    void vector_stretch(Index first_chain, const float (&lanes)[lanes_per_pass]) const {
        vec h[Groups];
        load_lanes(h, lanes);
        // In time order lane 0 shares the steps [low, high); those from its
        // first cache-line boundary on go by tiles, the others one at a time.
        // Tiles start at a cache-line boundary of the result: streaming
        // stores must fill whole lines, or each partial line costs a
        // read-modify-write in memory, and plain stores that straddle two
        // lines cost double.
        const Index low = Reverse ? span - shared() : 0;
        const Index high = low + shared();
        const Index first = floats_to_boundary(result_at(p, first_chain, low), 64);
        const Index tile_low = low + (first < shared() ? first : shared());
        const Index tile_high = tile_low + (high - tile_low) / tile_steps * tile_steps;
        const Lanes tile_lanes = lanes_of(first_chain, skew);
        ChainStarts starts = chain_starts(first_chain);
        if (!Reverse) {
            for (Index t = low; t < tile_low; ++t) {
                single_step(first_chain, t, h);
            }
            for (Index t0 = tile_low; t0 < tile_high; t0 += tile_steps) {
                tile_restarting(tile_lanes, t0, t0, h, starts);
            }
            for (Index t = tile_high; t < high; ++t) {
                single_step(first_chain, t, h);
            }
        } else {
            for (Index t = high - 1; t >= tile_high; --t) {
                single_step(first_chain, t, h);
            }
            for (Index t0 = tile_high - tile_steps; t0 >= tile_low; t0 -= tile_steps) {
                tile_restarting(tile_lanes, t0, span - tile_steps - t0, h, starts);
            }
            for (Index t = tile_low - 1; t >= low; --t) {
                single_step(first_chain, t, h);
            }
        }
    }

    // The chains from `first` on that fill whole passes; returns the next.
    Index run_from(Index first) const {
        const Index chains_per_pass = lanes_per_pass * chains_per_lane;
        const Index passes = (p.batch - first) / chains_per_pass;
        if (passes == 0) {
            return first;
        }
        for (Index n = 0; n < passes; ++n) {
            const Index chain = first + n * chains_per_pass;
            float lanes[lanes_per_pass];
            lead_in(chain, lanes);
            vector_stretch(chain, lanes);
            lead_out(chain);
        }
        return first + passes * chains_per_pass;
    }
};

template <class L, bool Reverse, bool Stream>
void scan_single_feature_directed(const ScanProblem &p) {
    using Scan = SingleFeatureScan<L, Reverse, Stream, L::single_feature_groups>;
    Index chain = 0;
    // Joined chains save the hand-overs between passes, which take a tenth
    // of the time for chains a few thousand steps long.
    const Index chains_per_lane = p.batch / Scan::lanes_per_pass;
    if (Scan::joinable && !p.stream_result && chains_per_lane > 1 && Scan::chains_join(p)) {
        chain = Scan(p, chains_per_lane).run_from(chain);
    }
    chain = Scan(p, 1).run_from(chain);
    chain = SingleFeatureScan<L, Reverse, Stream, 1>(p, 1).run_from(chain);
    for (; chain < p.batch; ++chain) {
        scan_single_chain(p, chain, 0);
    }
    if (Stream) {
        L::fence();
    }
}

template <class L, bool Stream>
void scan_single_feature_storing(const ScanProblem &p) {
    if (p.reverse) {
        scan_single_feature_directed<L, true, Stream>(p);
    } else {
        scan_single_feature_directed<L, false, Stream>(p);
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

// Features stored time-fastest: each feature of a batch row is a chain
// that runs contiguously along t. `block_chains` chains at a time are read
// for up to `block_steps` steps, few and long memory streams that the
// prefetchers follow, and transposed in registers, a `width` by `width`
// square at a time (narrower squares for the chains left over), into a
// scratch block laid out (step, chain). The scan then runs down the block
// and writes its piece of each result row.
//
// Each chain is read in the direction of the scan, so that the prefetchers
// see one steady stream.
template <class L, bool Reverse>
void stage_chains(const char *first, Index stride, Index c, Index chains, Index steps,
                  float *stage) {
    constexpr Index width = L::width;
    const Index squares = steps / width;
    const Index square_steps = squares * width;
    for (; c + width <= chains; c += width) {
        const char *rows = first + c * stride;
        if (Reverse) {
            for (Index s = steps - 1; s >= square_steps; --s) {
                for (Index k = 0; k < width; ++k) {
                    stage[s * block_chains + c + k] = load_float(rows + k * stride + s * Index{4});
                }
            }
        }
        for (Index n = 0; n < squares; ++n) {
            const Index s = (Reverse ? squares - 1 - n : n) * width;
            typename L::vec square[width];
            for (Index k = 0; k < width; ++k) {
                square[k] = L::load(rows + k * stride + s * Index{4});
            }
            L::transpose(square);
            for (Index j = 0; j < width; ++j) {
                L::store(stage + (s + j) * block_chains + c, square[j]);
            }
        }
        if (!Reverse) {
            for (Index s = square_steps; s < steps; ++s) {
                for (Index k = 0; k < width; ++k) {
                    stage[s * block_chains + c + k] = load_float(rows + k * stride + s * Index{4});
                }
            }
        }
    }
    using HalfLanes = typename L::half_lanes;
    if constexpr (!std::is_void<HalfLanes>::value) {
        stage_chains<HalfLanes, Reverse>(first, stride, c, chains, steps, stage);
        return;
    }
    for (; c < chains; ++c) {
        for (Index i = 0; i < steps; ++i) {
            const Index s = Reverse ? steps - 1 - i : i;
            stage[s * block_chains + c] = load_float(first + c * stride + s * Index{4});
        }
    }
}

// `Vectors` vectors of chains from `c` on, through the staged steps, their
// states held in registers for the whole block. The last vector starts
// `last` chains past `c`, which may overlap the one before it: the chains
// they share get the same updates from the same states, so both store the
// same bits.
template <class L, bool Reverse, int Vectors>
void scan_staged_vectors(const float *gates, const float *inputs, float *state, Index c,
                         Index last, Index steps, float *out, Index out_step) {
    constexpr Index width = L::width;
    Index offsets[Vectors];
    for (Index v = 0; v < Vectors; ++v) {
        offsets[v] = c + (v + 1 < Vectors ? v * width : last);
    }
    typename L::vec h[Vectors];
    for (Index v = 0; v < Vectors; ++v) {
        h[v] = L::load(state + offsets[v]);
    }
    for (Index i = 0; i < steps; ++i) {
        const Index s = Reverse ? steps - 1 - i : i;
        for (Index v = 0; v < Vectors; ++v) {
            const Index at = s * block_chains + offsets[v];
            h[v] = gated_step<L>(L::load(gates + at), h[v], L::load(inputs + at));
            L::store(out + s * out_step + offsets[v], h[v]);
        }
    }
    for (Index v = 0; v < Vectors; ++v) {
        L::store(state + offsets[v], h[v]);
    }
}

// Chains from `c` on, up to four vectors of `L` side by side so that their
// updates overlap. The last vector of the block overlaps the one before it
// where the width does not divide the chains, so that no chain is left
// over to run after them on its own; fewer chains than a vector go on
// narrower lanes, down to single floats. One vector or one float at a time,
// rows of twelve features stored time-fastest took six times as long as an
// elementwise add, and four with the chains left over run after the
// vectors; overlapped, 2.5 times, and 1.9 in cache (2.5 there before).
template <class L, bool Reverse>
void scan_staged_block(const float *gates, const float *inputs, float *state, Index c,
                       Index chains, Index steps, float *out, Index out_step) {
    constexpr Index width = L::width;
    constexpr Index most_vectors = 4;
    while (chains - c >= width) {
        const Index left = chains - c;
        Index vectors = (left + width - 1) / width;
        if (vectors > most_vectors) {
            // Leave the last group at least a whole vector to overlap in.
            vectors = left - most_vectors * width >= width ? most_vectors : most_vectors - 1;
        }
        const bool covers_rest = vectors * width >= left;
        const Index last = covers_rest ? left - width : (vectors - 1) * width;
        with_count<1, most_vectors>(vectors, [&](auto count) {
            scan_staged_vectors<L, Reverse, decltype(count)::value>(gates, inputs, state, c, last,
                                                                    steps, out, out_step);
        });
        c += covers_rest ? left : vectors * width;
    }
    if (c == chains) {
        return;
    }
    if constexpr (L::width > 1) {
        using HalfLanes = typename L::half_lanes;
        if constexpr (!std::is_void<HalfLanes>::value) {
            scan_staged_block<HalfLanes, Reverse>(gates, inputs, state, c, chains, steps, out, out_step);
        } else {
            scan_staged_block<PortableLanes, Reverse>(gates, inputs, state, c, chains, steps, out,
                                                      out_step);
        }
    }
}

// An extent cut into blocks of `size` whose inner boundaries fall `lead`
// elements past a multiple of `size`; the first block may be shorter.
struct ShiftedBlocks {
    Index extent;
    Index size;
    Index shift;

    // An extent that fits in one block stays whole: cut at the boundary, a
    // row of eight features stored time-fastest became two blocks of four,
    // too few for a vector, and took four times as long.
    ShiftedBlocks(Index extent_, Index size_, Index lead)
        : extent(extent_), size(size_), shift(extent_ <= size_ ? 0 : (size_ - lead % size_) % size_) {}

    Index count() const { return (extent + shift + size - 1) / size; }
    Index low(Index k) const { return k * size - shift > 0 ? k * size - shift : 0; }
    Index high(Index k) const {
        return (k + 1) * size - shift < extent ? (k + 1) * size - shift : extent;
    }
};

// Every block of steps is swept across all features before the next, so
// that the result's rows are completed while they are still in cache.
// Blocks of features start at a cache line of the result, so that each
// block writes whole lines; blocks of steps start at a vector boundary of
// the gates, so that the staging loads do not straddle cache lines.
template <class L, bool Reverse>
void scan_time_fastest_row(const ScanProblem &p, Index b) {
    float *gate_stage = p.scratch;
    float *input_stage = p.scratch + block_steps * block_chains;
    const char *gate = gate_at(p, b, 0, 0);
    const char *input = input_at(p, b, 0, 0);
    const Index gate_stride = p.gate_strides[2];
    const Index input_stride = p.input_strides[2];
    for (Index d = 0; d < p.features; ++d) {
        p.state[d] = initial_state_at(p, b, d);
    }
    const ShiftedBlocks step_blocks(p.steps, block_steps,
                                    floats_to_boundary(gate, L::width * sizeof(float)));
    const ShiftedBlocks feature_blocks(p.features, block_chains,
                                       floats_to_boundary(result_at(p, b, 0), 64));
    const Index blocks = step_blocks.count();
    for (Index n = 0; n < blocks; ++n) {
        const Index block = Reverse ? blocks - 1 - n : n;
        const Index t_low = step_blocks.low(block);
        const Index steps = step_blocks.high(block) - t_low;
        for (Index k = 0; k < feature_blocks.count(); ++k) {
            const Index first = feature_blocks.low(k);
            const Index chains = feature_blocks.high(k) - first;
            stage_chains<L, Reverse>(gate + first * gate_stride + t_low * Index{4}, gate_stride, 0,
                                     chains, steps, gate_stage);
            stage_chains<L, Reverse>(input + first * input_stride + t_low * Index{4}, input_stride, 0,
                                     chains, steps, input_stage);
            scan_staged_block<L, Reverse>(gate_stage, input_stage, p.state + first, 0, chains, steps,
                                          result_at(p, b, t_low) + first, p.features);
        }
    }
}

template <class L>
void scan_time_fastest(const ScanProblem &p) {
    for (Index b = 0; b < p.batch; ++b) {
        if (p.reverse) {
            scan_time_fastest_row<L, true>(p, b);
        } else {
            scan_time_fastest_row<L, false>(p, b);
        }
    }
}

// Paired rows: with four contiguous features, one 8-lane vector (or a pair
// of 4-lane ones) holds the state of two batch rows. One pair at a time
// keeps the memory streams few (three per row), and the chain latency still
// hides behind the memory traffic. Results are stored plainly; streaming
// stores would interleave partial lines of the two rows.
template <class L, bool Reverse>
void scan_row_pair(const ScanProblem &p, Index first) {
    constexpr Index prefetch_steps = 64;
    float lanes[8];
    for (Index k = 0; k < 8; ++k) {
        lanes[k] = initial_state_at(p, first + k / 4, k % 4);
    }
    typename L::vec h = L::load(lanes);
    const char *gates[2] = {gate_at(p, first, 0, 0), gate_at(p, first + 1, 0, 0)};
    const char *inputs[2] = {input_at(p, first, 0, 0), input_at(p, first + 1, 0, 0)};
    float *outs[2] = {result_at(p, first, 0), result_at(p, first + 1, 0)};
    const Index gate_step = p.gate_strides[1];
    const Index input_step = p.input_strides[1];
    const Index steps = p.steps;
    for (Index i = 0; i < steps; ++i) {
        const Index t = Reverse ? steps - 1 - i : i;
        // Even so the prefetchers lose some of the streams, above all when
        // they run backwards: each line of the inputs (four steps of a row)
        // is asked for well before it is needed.
        if (i % 4 == 0 && i + prefetch_steps < steps) {
            const Index ahead = Reverse ? t - prefetch_steps : t + prefetch_steps;
            for (int r = 0; r < 2; ++r) {
                prefetch_at(gates[r], ahead * gate_step);
                prefetch_at(inputs[r], ahead * input_step);
            }
        }
        h = gated_step<L>(L::load_pair(gates[0] + t * gate_step, gates[1] + t * gate_step), h,
                          L::load_pair(inputs[0] + t * input_step, inputs[1] + t * input_step));
        L::store_pair(outs[0] + t * 4, outs[1] + t * 4, h);
    }
}

// A reverse scan takes the pairs downwards in memory as well, so that the
// whole pass runs in one direction.
template <class L, bool Reverse>
void scan_row_pairs_directed(const ScanProblem &p) {
    const Index pairs = p.batch / 2;
    if (Reverse && p.batch % 2 != 0) {
        scan_single_row(p, p.batch - 1);
    }
    for (Index n = 0; n < pairs; ++n) {
        scan_row_pair<L, Reverse>(p, Reverse ? 2 * (pairs - 1 - n) : 2 * n);
    }
    if (!Reverse && p.batch % 2 != 0) {
        scan_single_row(p, p.batch - 1);
    }
}

template <class L>
void scan_row_pairs(const ScanProblem &p) {
    in_scan_direction(p, [&](auto reverse) { scan_row_pairs_directed<L, decltype(reverse)::value>(p); });
}

// Whether rows have `features` features and each step of both inputs is
// that many floats, right after the previous step's.
inline bool rows_of_contiguous_steps(const ScanProblem &p, Index features) {
    const Index step_bytes = features * Index{4};
    return p.features == features && p.gate_strides[2] == 4 && p.input_strides[2] == 4
           && p.gate_strides[1] == step_bytes && p.input_strides[1] == step_bytes;
}

// Paired rows of three contiguous features: a row's step is read and
// written as four floats, the fourth being the next step's first feature
// (forwards) or the first being the previous step's last (backwards). That
// lane computes on its neighbour's values and stores over the neighbour's
// place, which the neighbour's own step overwrites later in the scan, so
// every load and store stays within the row. The last step in scan order
// has no such neighbour and goes a float at a time. A float at a time
// throughout, with six chains in flight, rows of three features took 1.3
// to 2 times as long as an elementwise add; this way, 1.2 to 1.5.
template <class L, bool Reverse>
void scan_triple_row_pair(const ScanProblem &p, Index first, Index second) {
    // The lane of feature 0 in each half of the vector.
    constexpr Index lead = Reverse ? 1 : 0;
    const Index rows[2] = {first, second};
    float lanes[8] = {};
    for (Index k = 0; k < 2; ++k) {
        for (Index d = 0; d < 3; ++d) {
            lanes[4 * k + lead + d] = initial_state_at(p, rows[k], d);
        }
    }
    typename L::vec h = L::load(lanes);
    // Each row's window at step t lies 12 * t bytes past its window at step
    // 0 in every array; formed so, rather than through the problem's
    // accessors, the addresses cost the loop 35 to 60 % less time.
    constexpr Index step_bytes = 12;
    const Index window = -lead * Index{4};
    const char *const gates[2] = {gate_at(p, first, 0, 0), gate_at(p, second, 0, 0)};
    const char *const inputs[2] = {input_at(p, first, 0, 0), input_at(p, second, 0, 0)};
    char *const outs[2] = {reinterpret_cast<char *>(result_at(p, first, 0)),
                           reinterpret_cast<char *>(result_at(p, second, 0))};
    const Index steps = p.steps;
    for (Index i = 0; i + 1 < steps; ++i) {
        const Index t = Reverse ? steps - 1 - i : i;
        const Index at = t * step_bytes + window;
        h = gated_step<L>(L::load_pair(gates[0] + at, gates[1] + at), h,
                          L::load_pair(inputs[0] + at, inputs[1] + at));
        L::store_pair(reinterpret_cast<float *>(outs[0] + at), reinterpret_cast<float *>(outs[1] + at), h);
    }
    const Index last = Reverse ? 0 : steps - 1;
    L::store(lanes, h);
    for (Index k = 0; k < 2; ++k) {
        for (Index d = 0; d < 3; ++d) {
            result_at(p, rows[k], last)[d]
                = gated_step(load_float(gate_at(p, rows[k], last, d)), lanes[4 * k + lead + d],
                             load_float(input_at(p, rows[k], last, d)));
        }
    }
}

// Pairs downwards in memory for a reverse scan; an odd row fills both
// halves of a pair, which store the same bits.
template <class L, bool Reverse>
void scan_triple_row_pairs_directed(const ScanProblem &p) {
    const Index pairs = (p.batch + 1) / 2;
    for (Index n = 0; n < pairs; ++n) {
        const Index first = 2 * (Reverse ? pairs - 1 - n : n);
        scan_triple_row_pair<L, Reverse>(p, first, first + 1 < p.batch ? first + 1 : first);
    }
}

template <class L>
void scan_triple_row_pairs(const ScanProblem &p) {
    in_scan_direction(p, [&](auto reverse) { scan_triple_row_pairs_directed<L, decltype(reverse)::value>(p); });
}

template <class L>
void run_scan(const ScanProblem &p);

// The rows from `first` on, on whichever path suits them: the rows a
// blocked path leaves over.
template <class L>
void scan_rows_from(const ScanProblem &p, Index first) {
    if (first == p.batch) {
        return;
    }
    ScanProblem rest = p;
    rest.batch = p.batch - first;
    rest.gate = gate_at(p, first, 0, 0);
    rest.input = input_at(p, first, 0, 0);
    rest.initial_state = p.initial_state + first * p.initial_state_strides[0];
    rest.result = result_at(p, first, 0);
    rest.block_rows = p.block_rows < rest.batch ? p.block_rows : rest.batch;
    run_scan<L>(rest);
}

// Two features contiguous along t: a batch row's steps are a run of 8-byte
// pairs. One vector holds both features of `width / 2` batch rows, and a
// square of `width / 2` steps of those rows, a pair per row and step, is
// transposed in registers so that each vector holds one step, then back
// for the results. One float at a time, with only a row's two chains in
// flight, rows of two features took up to twice the time of an elementwise
// add. Four rows a vector take 10 % less time for rows a power of two
// apart, whose lines share cache sets, and 20 to 40 % less otherwise.
template <class L>
constexpr Index feature_pair_rows() {
    return L::width / 2;
}

template <class L, bool Reverse>
void scan_feature_pair_block(const ScanProblem &p, Index first) {
    using vec = typename L::vec;
    constexpr Index rows = feature_pair_rows<L>();
    constexpr Index square_steps = rows;
    float lanes[L::width];
    for (Index k = 0; k < L::width; ++k) {
        lanes[k] = initial_state_at(p, first + k / 2, k % 2);
    }
    vec h = L::load(lanes);
    // A step outside the whole squares, each row's pair read on its own.
    const auto single_step = [&](Index t) {
        float gates[L::width];
        float inputs[L::width];
        for (Index k = 0; k < L::width; ++k) {
            gates[k] = load_float(gate_at(p, first + k / 2, t, k % 2));
            inputs[k] = load_float(input_at(p, first + k / 2, t, k % 2));
        }
        h = gated_step<L>(L::load(gates), h, L::load(inputs));
        float states[L::width];
        L::store(states, h);
        for (Index row = 0; row < rows; ++row) {
            float *result = result_at(p, first + row, t);
            result[0] = states[2 * row];
            result[1] = states[2 * row + 1];
        }
    };
    // Row k of the block lies k row strides past the first in each array,
    // and its step t 8 * t bytes into the row. Addresses formed from these
    // in the loop, rather than through the problem's accessors, kept the
    // compiler's address arithmetic out of it: 20 % faster.
    const char *const gate = gate_at(p, first, 0, 0);
    const char *const input = input_at(p, first, 0, 0);
    char *const out = reinterpret_cast<char *>(result_at(p, first, 0));
    const Index gate_row = p.gate_strides[0];
    const Index input_row = p.input_strides[0];
    const Index out_row = p.steps * Index{8};
    const auto square = [&](Index t0) {
        const Index offset = t0 * Index{8};
        vec gates[rows];
        vec inputs[rows];
        for (Index row = 0; row < rows; ++row) {
            gates[row] = L::load(gate + row * gate_row + offset);
            inputs[row] = L::load(input + row * input_row + offset);
        }
        L::transpose_pairs(gates);
        L::transpose_pairs(inputs);
        vec states[rows];
        for (Index j = 0; j < square_steps; ++j) {
            const Index step = Reverse ? square_steps - 1 - j : j;
            h = gated_step<L>(gates[step], h, inputs[step]);
            states[step] = h;
        }
        L::transpose_pairs(states);
        for (Index row = 0; row < rows; ++row) {
            L::store(reinterpret_cast<float *>(out + row * out_row + offset), states[row]);
        }
    };
    const Index squared = p.steps / square_steps * square_steps;
    if (!Reverse) {
        for (Index t0 = 0; t0 < squared; t0 += square_steps) {
            square(t0);
        }
        for (Index t = squared; t < p.steps; ++t) {
            single_step(t);
        }
    } else {
        for (Index t = p.steps - 1; t >= squared; --t) {
            single_step(t);
        }
        for (Index t0 = squared - square_steps; t0 >= 0; t0 -= square_steps) {
            square(t0);
        }
    }
}

// Blocks of rows in scan order through memory, the rows left over at the
// far end on the path that suits fewer rows. Run a chain at a time, three
// rows of 65536 steps took twice as long as a block; a last block that
// overlaps the one before was no faster for three rows and slower for one.
template <class L, bool Reverse>
void scan_feature_pairs_directed(const ScanProblem &p) {
    constexpr Index rows = feature_pair_rows<L>();
    const Index blocks = p.batch / rows;
    const Index blocked = blocks * rows;
    if (Reverse) {
        scan_rows_from<L>(p, blocked);
    }
    for (Index n = 0; n < blocks; ++n) {
        scan_feature_pair_block<L, Reverse>(p, (Reverse ? blocks - 1 - n : n) * rows);
    }
    if (!Reverse) {
        scan_rows_from<L>(p, blocked);
    }
}

template <class L>
void scan_feature_pairs(const ScanProblem &p) {
    in_scan_direction(p, [&](auto reverse) { scan_feature_pairs_directed<L, decltype(reverse)::value>(p); });
}

// Whether each batch row of both inputs ends where the next begins at every
// step (arrays stored time-major).
inline bool rows_side_by_side(const ScanProblem &p) {
    const Index row_bytes = p.features * Index{4};
    return p.gate_strides[0] == row_bytes && p.input_strides[0] == row_bytes;
}

// Rows that lie side by side read each step's block as one run of lines, a
// step's stride from the last, which the prefetchers follow poorly; the run
// is asked for this many steps ahead.
constexpr Index side_by_side_ahead_steps = 4;

// Asks for the `bytes` from `row` on, `steps` steps of `step_stride` ahead.
inline void prefetch_run(const char *row, Index step_stride, Index steps, Index bytes) {
    for (Index line = 0; line < bytes; line += 64) {
        prefetch_at(row, steps * step_stride + line);
    }
}

// Narrow rows: a row of `width` to `narrow_row_vectors * width` features
// keeps its whole state in registers, a vector per `width` features. When
// the width does not divide the row, the last vector overlaps the one
// before it; the features they share get the same updates from the same
// states, so both store the same bits. Each row walks all its steps before
// the next, three streams per row, and a step costs its updates alone: the
// feature-row path's bookkeeping for each row and step, with the state's
// round trip through memory, made rows of eight features take three times
// as long as an elementwise add, and rows of two twenty times. Two rows go
// side by side while their states fit in `narrow_row_vectors` vectors, so
// that one row's updates fill the wait on the other's: up to 45 % faster
// for rows of one to four vectors. Their six streams still fit in the ways
// of a cache set when the rows lie a power of two apart. Rows that lie side
// by side at every step (arrays stored time-major) share their streams, so
// as many go together as their states fit in those vectors, and each step
// reads one run of lines: time-major rows of one AVX2 vector took 4.5
// times as long as an elementwise add, now 2.5; of two, 2.8, now 2.2.
//
// Features that do not lie side by side (slices along d) are gathered
// into the vectors a float at a time, in rows of up to six vectors: slices
// of 12 to 48 features took twice to three times as long as an elementwise
// add on the feature-row path, now 1.2 to 1.6 times. With seven or eight,
// the states and the gathers' temporaries outgrow the registers, and rows
// of 56 and 64 features ran slower than on the feature-row path, reverse
// scans up to three times.
constexpr Index narrow_row_vectors = 8;
constexpr Index gathered_row_vectors = 6;

template <class L>
bool fits_narrow_rows(const ScanProblem &p, Index most_vectors = narrow_row_vectors) {
    return p.features >= L::width && p.features <= most_vectors * L::width;
}

// Vector v covers the features from `v * width` on, but for the last, which
// ends with the row and may overlap the one before. The others' places are
// compile-time constants, so that each load and store addresses its row
// directly: kept in arrays of run-time offsets, they outgrew the registers,
// and rows of two or three features took twice as long.
template <class L, bool Reverse, class FeatureRead, int Vectors, int Rows, bool SideBySide = false>
void scan_narrow_rows_from(const ScanProblem &p, Index first_row) {
    constexpr Index width = L::width;
    const Index features = p.features;
    const Index last_feature = features - width;
    const auto first_feature = [&](Index v) { return v + 1 < Vectors ? v * width : last_feature; };
    typename L::vec h[Rows][Vectors];
    const char *gate[Rows];
    const char *input[Rows];
    float *out[Rows];
    for (Index r = 0; r < Rows; ++r) {
        // Every float loaded is written below; zeroed, the compiler need not
        // prove it.
        float initial[narrow_row_vectors * width] = {};
        for (Index d = 0; d < features; ++d) {
            initial[d] = initial_state_at(p, first_row + r, d);
        }
        for (Index v = 0; v < Vectors; ++v) {
            h[r][v] = L::load(initial + first_feature(v));
        }
        gate[r] = gate_at(p, first_row + r, 0, 0);
        input[r] = input_at(p, first_row + r, 0, 0);
        out[r] = result_at(p, first_row + r, 0);
    }
    const Index gate_step = p.gate_strides[1];
    const Index input_step = p.input_strides[1];
    const Index gate_stride = p.gate_strides[2];
    const Index input_stride = p.input_strides[2];
    // Asked for ahead, blocks of more than two rows side by side went 10 to
    // 35 % faster forwards and 15 to 40 % backwards (time-major rows of 8
    // and 16 features); blocks of one or two rows showed no clear gain.
    const Index block_bytes = Rows * features * Index{4};
    constexpr Index ahead = Reverse ? -side_by_side_ahead_steps : side_by_side_ahead_steps;
    for (Index i = 0; i < p.steps; ++i) {
        const Index t = Reverse ? p.steps - 1 - i : i;
        if constexpr (SideBySide) {
            prefetch_run(gate[0] + t * gate_step, gate_step, ahead, block_bytes);
            prefetch_run(input[0] + t * input_step, input_step, ahead, block_bytes);
        }
        for (Index r = 0; r < Rows; ++r) {
            const char *gate_row = gate[r] + t * gate_step;
            const char *input_row = input[r] + t * input_step;
            float *out_row = out[r] + t * features;
            for (Index v = 0; v < Vectors; ++v) {
                const Index d = first_feature(v);
                h[r][v] = gated_step<L>(FeatureRead::template load<L>(gate_row, d, gate_stride),
                                        h[r][v],
                                        FeatureRead::template load<L>(input_row, d, input_stride));
                L::store(out_row + d, h[r][v]);
            }
        }
    }
}

// A reverse scan takes the blocks of rows downwards in memory as well, so
// that the whole pass runs in one direction: upwards, from one block's
// first step to the next block's last, rows of 8 features 4 KiB long took
// 20 % longer than forwards.
template <class L, bool Reverse, class FeatureRead, int Vectors>
void scan_narrow_rows_of(const ScanProblem &p) {
    constexpr int pair = 2 * Vectors <= narrow_row_vectors ? 2 : 1;
    constexpr int side_by_side = narrow_row_vectors / Vectors;
    const Index side_by_side_end = rows_side_by_side(p) ? p.batch / side_by_side * side_by_side : 0;
    const Index pairs_end = side_by_side_end + (p.batch - side_by_side_end) / pair * pair;
    const auto blocks = [&](auto rows, auto adjacent, Index from, Index to) {
        constexpr int block = decltype(rows)::value;
        for (Index n = 0; n < (to - from) / block; ++n) {
            const Index b = Reverse ? to - (n + 1) * block : from + n * block;
            scan_narrow_rows_from<L, Reverse, FeatureRead, Vectors, block,
                                  decltype(adjacent)::value && (block > 2)>(p, b);
        }
    };
    using SideBySide = std::integral_constant<int, side_by_side>;
    using Pair = std::integral_constant<int, pair>;
    using Single = std::integral_constant<int, 1>;
    if (Reverse) {
        blocks(Single{}, std::false_type{}, pairs_end, p.batch);
        blocks(Pair{}, std::false_type{}, side_by_side_end, pairs_end);
        blocks(SideBySide{}, std::true_type{}, 0, side_by_side_end);
    } else {
        blocks(SideBySide{}, std::true_type{}, 0, side_by_side_end);
        blocks(Pair{}, std::false_type{}, side_by_side_end, pairs_end);
        blocks(Single{}, std::false_type{}, pairs_end, p.batch);
    }
}

template <class L, class FeatureRead, bool Reverse>
void scan_narrow_rows_directed(const ScanProblem &p) {
    with_count<1, narrow_row_vectors>((p.features + L::width - 1) / L::width, [&](auto vectors) {
        scan_narrow_rows_of<L, Reverse, FeatureRead, decltype(vectors)::value>(p);
    });
}

template <class L, class FeatureRead = ContiguousFeatures>
void scan_narrow_rows(const ScanProblem &p) {
    in_scan_direction(p, [&](auto reverse) {
        scan_narrow_rows_directed<L, FeatureRead, decltype(reverse)::value>(p);
    });
}

// A single step with contiguous features reads the initial state where it
// lies: a state buffer would only add a copy of it.
template <class L>
void scan_single_step(const ScanProblem &p) {
    constexpr Index width = L::width;
    for (Index b = 0; b < p.batch; ++b) {
        const char *gate = gate_at(p, b, 0, 0);
        const char *input = input_at(p, b, 0, 0);
        const char *initial = p.initial_state + b * p.initial_state_strides[0];
        float *out = result_at(p, b, 0);
        Index d = 0;
        for (; d + width <= p.features; d += width) {
            const Index offset = d * Index{4};
            L::store(out + d, gated_step<L>(L::load(gate + offset), L::load(initial + offset),
                                            L::load(input + offset)));
        }
        for (; d < p.features; ++d) {
            const Index offset = d * Index{4};
            out[d] = gated_step(load_float(gate + offset), load_float(initial + offset),
                                load_float(input + offset));
        }
    }
}

// Batch rows fastest in memory (arrays in Fortran order, or stored
// time-major with a single feature): at each step a vector holds one
// feature of `width` consecutive rows, loaded in place, and a square of
// `width` features is transposed in registers into pieces of the rows'
// results. Blocks of `Halves` such vectors per feature keep their states
// in the buffer, laid out (feature, row), and go through all steps before
// the next block; every result row is written a step at a time. Read a
// feature at a time across rows far apart instead, such arrays took 10 to
// 50 times as long as an elementwise add, and 3 to 13 times in blocks of
// two vectors, which read one line from each of many pages far apart at
// every step. Blocks of up to eight (64 rows on AVX2) read runs of lines,
// and each square of features goes through all of the block's vectors of
// rows before the next, so that a line is used whole as soon as it comes
// in: taken a vector of rows at a time across all features, the lines of
// power-of-two counts of features, whose planes fall into the same cache
// sets, were evicted before their second half was read. Now 3.5 to 5.5
// times, and backwards up to 7.5 for such counts.
//
// A reverse scan takes the vectors of rows downwards in memory too:
// upwards, each feature's reads went up within a step and down from step
// to step, which the prefetchers follow badly, and took up to 50 % longer
// than the forward scan; now up to 15 %.
template <class L, bool Reverse, int Halves>
void scan_batch_fastest_slab(const ScanProblem &p, Index first_row, Index begin, Index end) {
    using vec = typename L::vec;
    constexpr Index width = L::width;
    constexpr Index rows = Halves * width;
    const Index squares_end = p.features / width * width;
    const Index slab_squares_end = end < squares_end ? end : squares_end;
    for (Index d = begin; d < end; ++d) {
        for (Index r = 0; r < rows; ++r) {
            p.state[(d - begin) * rows + r] = initial_state_at(p, first_row + r, d);
        }
    }
    const Index gate_feature = p.gate_strides[2];
    const Index input_feature = p.input_strides[2];
    for (Index i = 0; i < p.steps; ++i) {
        const Index t = Reverse ? p.steps - 1 - i : i;
        const char *gate = gate_at(p, first_row, t, 0);
        const char *input = input_at(p, first_row, t, 0);
        for (Index d0 = begin; d0 < slab_squares_end; d0 += width) {
            for (Index n = 0; n < Halves; ++n) {
                const Index half = Reverse ? Halves - 1 - n : n;
                const Index low = first_row + half * width;
                const Index rows_offset = half * width * Index{4};
                float *state = p.state + half * width;
                vec square[width];
                for (Index k = 0; k < width; ++k) {
                    const Index d = d0 + k;
                    float *lanes = state + (d - begin) * rows;
                    square[k] = gated_step<L>(L::load(gate + rows_offset + d * gate_feature),
                                              L::load(lanes),
                                              L::load(input + rows_offset + d * input_feature));
                    L::store(lanes, square[k]);
                }
                L::transpose(square);
                for (Index j = 0; j < width; ++j) {
                    L::store(result_at(p, low + j, t) + d0, square[j]);
                }
            }
        }
        for (Index n = 0; n < Halves; ++n) {
            const Index half = Reverse ? Halves - 1 - n : n;
            const Index low = first_row + half * width;
            const Index rows_offset = half * width * Index{4};
            float *state = p.state + half * width;
            for (Index d = slab_squares_end; d < end; ++d) {
                float *lanes = state + (d - begin) * rows;
                L::store(lanes, gated_step<L>(L::load(gate + rows_offset + d * gate_feature),
                                              L::load(lanes),
                                              L::load(input + rows_offset + d * input_feature)));
                for (Index j = 0; j < width; ++j) {
                    result_at(p, low + j, t)[d] = lanes[j];
                }
            }
        }
    }
}

// The states of a block's rows for every feature may not fit the state
// buffer (it is bounded in bytes); the features then go in slabs, each a
// whole number of vectors wide, every slab through all the steps.
template <class L, bool Reverse, int Halves>
void scan_batch_fastest_block(const ScanProblem &p, Index first_row) {
    constexpr Index rows = Halves * L::width;
    const Index slab = p.state_floats / rows / L::width * L::width;
    for (Index begin = 0; begin < p.features; begin += slab) {
        const Index end = p.features - begin > slab ? begin + slab : p.features;
        scan_batch_fastest_slab<L, Reverse, Halves>(p, first_row, begin, end);
    }
}

// Rows of fewer features than a vector would have their results written a
// float at a time to as many rows as there are lanes, which lie a power of
// two apart as often as not. Their states stay in registers instead, each
// step's vectors go to a tile of 16 steps, and the tile is copied out
// transposed, a run of steps of each row at a time: written straight from
// the lanes, a single feature stored time-major took 13 times as long as an
// elementwise add; now 4 times.
template <class L, bool Reverse, int Halves, int Features>
void scan_batch_fastest_narrow_block(const ScanProblem &p, Index first_row) {
    constexpr Index width = L::width;
    constexpr Index rows = Halves * width;
    constexpr Index tile_steps = 16;
    // tile[slot][feature][row], slots in ascending t as in the result.
    float tile[tile_steps * Features * rows];
    typename L::vec h[Halves][Features];
    for (Index half = 0; half < Halves; ++half) {
        for (Index d = 0; d < Features; ++d) {
            float lanes[width];
            for (Index j = 0; j < width; ++j) {
                lanes[j] = initial_state_at(p, first_row + half * width + j, d);
            }
            h[half][d] = L::load(lanes);
        }
    }
    const Index gate_feature = p.gate_strides[2];
    const Index input_feature = p.input_strides[2];
    const auto step = [&](Index t, Index slot) {
        for (Index n = 0; n < Halves; ++n) {
            const Index half = Reverse ? Halves - 1 - n : n;
            const char *gate = gate_at(p, first_row + half * width, t, 0);
            const char *input = input_at(p, first_row + half * width, t, 0);
            for (Index d = 0; d < Features; ++d) {
                h[half][d] = gated_step<L>(L::load(gate + d * gate_feature), h[half][d],
                                           L::load(input + d * input_feature));
                L::store(tile + (slot * Features + d) * rows + half * width, h[half][d]);
            }
        }
    };
    const auto flush = [&](Index t_low, Index count) {
        const Index floats = count * Features;
        const Index squares_end = floats / width * width;
        for (Index r0 = 0; r0 < rows; r0 += width) {
            for (Index n0 = 0; n0 < squares_end; n0 += width) {
                typename L::vec square[width];
                for (Index k = 0; k < width; ++k) {
                    square[k] = L::load(tile + (n0 + k) * rows + r0);
                }
                L::transpose(square);
                for (Index j = 0; j < width; ++j) {
                    L::store(result_at(p, first_row + r0 + j, t_low) + n0, square[j]);
                }
            }
            for (Index j = 0; j < width; ++j) {
                float *out = result_at(p, first_row + r0 + j, t_low);
                for (Index n = squares_end; n < floats; ++n) {
                    out[n] = tile[n * rows + r0 + j];
                }
            }
        }
    };
    in_step_tiles<Reverse>(p.steps, tile_steps, step, flush);
}

// As many rows at a time as eight vectors of states hold, so that a pass
// reads whole lines of the inputs where it can; the rows left over go a
// vector at a time. Returns the first row not scanned.
template <class L, bool Reverse, int Features>
Index scan_batch_fastest_narrow_rows(const ScanProblem &p) {
    constexpr Index width = L::width;
    constexpr int fit = 8 / Features;
    constexpr int halves = fit >= 8 ? 8 : fit >= 4 ? 4 : fit >= 2 ? 2 : 1;
    Index b = 0;
    for (; b + halves * width <= p.batch; b += halves * width) {
        scan_batch_fastest_narrow_block<L, Reverse, halves, Features>(p, b);
    }
    for (; b + width <= p.batch; b += width) {
        scan_batch_fastest_narrow_block<L, Reverse, 1, Features>(p, b);
    }
    return b;
}

template <class L, bool Reverse>
Index scan_batch_fastest_narrow(const ScanProblem &p) {
    return with_count<1, L::width - 1>(p.features, [&](auto features) {
        return scan_batch_fastest_narrow_rows<L, Reverse, decltype(features)::value>(p);
    });
}

// Rows of two to seven contiguous features that follow one another at each
// step (arrays stored time-major): vectors run along the features as they
// lie in memory, several rows to a vector, a block of whole rows at a time
// with their states in registers, so that every line of the inputs is read
// once. Each step's vectors go to a tile of 16 steps, copied out a run of
// steps of each row at a time. Walked a row or two at a time along t
// instead, these took 3 to 9 times as long as an elementwise add; now 2 to
// 4 times.
template <class L, int Features>
constexpr int adjacent_row_vectors() {
    constexpr int unit = Features / std::gcd(Features, L::width);
    return narrow_row_vectors / unit * unit;
}

template <class L, int Features>
constexpr Index adjacent_block_rows() {
    return adjacent_row_vectors<L, Features>() * L::width / Features;
}

template <class L, bool Reverse, int Features>
void scan_adjacent_rows_block(const ScanProblem &p, Index first_row) {
    constexpr int vectors = adjacent_row_vectors<L, Features>();
    constexpr Index width = L::width;
    constexpr Index chains = vectors * width;
    constexpr Index rows = adjacent_block_rows<L, Features>();
    constexpr Index tile_steps = 16;
    static_assert(rows * Features == chains, "a block holds whole rows");
    // tile[slot][chain], slots in ascending t as in the result.
    float tile[tile_steps * chains];
    typename L::vec h[vectors];
    {
        float initial[chains];
        for (Index r = 0; r < rows; ++r) {
            for (Index d = 0; d < Features; ++d) {
                initial[r * Features + d] = initial_state_at(p, first_row + r, d);
            }
        }
        for (int v = 0; v < vectors; ++v) {
            h[v] = L::load(initial + v * width);
        }
    }
    // Each step's block is asked for ahead, as the narrow rows' are: 3 to
    // 10 % faster.
    constexpr Index ahead = Reverse ? -side_by_side_ahead_steps : side_by_side_ahead_steps;
    const auto step = [&](Index t, Index slot) {
        const char *gate = gate_at(p, first_row, t, 0);
        const char *input = input_at(p, first_row, t, 0);
        prefetch_run(gate, p.gate_strides[1], ahead, chains * Index{4});
        prefetch_run(input, p.input_strides[1], ahead, chains * Index{4});
        for (int v = 0; v < vectors; ++v) {
            const Index offset = v * width * Index{4};
            h[v] = gated_step<L>(L::load(gate + offset), h[v], L::load(input + offset));
            L::store(tile + slot * chains + v * width, h[v]);
        }
    };
    const auto flush = [&](Index t_low, Index count) {
        for (Index r = 0; r < rows; ++r) {
            float *out = result_at(p, first_row + r, t_low);
            for (Index slot = 0; slot < count; ++slot) {
                for (Index d = 0; d < Features; ++d) {
                    out[slot * Features + d] = tile[slot * chains + r * Features + d];
                }
            }
        }
    };
    in_step_tiles<Reverse>(p.steps, tile_steps, step, flush);
}

template <class L, bool Reverse, int Features>
Index scan_adjacent_rows_of(const ScanProblem &p) {
    constexpr Index rows = adjacent_block_rows<L, Features>();
    Index b = 0;
    for (; b + rows <= p.batch; b += rows) {
        scan_adjacent_rows_block<L, Reverse, Features>(p, b);
    }
    return b;
}

// The rows each block of `features` takes, or 0 when the path does not
// apply.
template <class L>
Index adjacent_block_rows_for(Index features) {
    if (features < 2 || features >= L::width) {
        return 0;
    }
    return with_count<2, L::width - 1>(features, [](auto count) {
        return adjacent_block_rows<L, decltype(count)::value>();
    });
}

template <class L>
bool fits_adjacent_rows(const ScanProblem &p) {
    const Index rows = adjacent_block_rows_for<L>(p.features);
    return rows > 0 && p.batch >= rows && rows_side_by_side(p) && p.gate_strides[2] == 4
           && p.input_strides[2] == 4;
}

template <class L, bool Reverse>
void scan_adjacent_rows_directed(const ScanProblem &p) {
    const Index b = with_count<2, L::width - 1>(p.features, [&](auto features) {
        return scan_adjacent_rows_of<L, Reverse, decltype(features)::value>(p);
    });
    scan_rows_from<L>(p, b);
}

template <class L>
void scan_adjacent_rows(const ScanProblem &p) {
    in_scan_direction(p, [&](auto reverse) { scan_adjacent_rows_directed<L, decltype(reverse)::value>(p); });
}

// Blocks of `Halves` vectors of rows from `b` on while they fit in the
// state buffer, then of half as many for the rows left over; returns the
// first row not scanned.
template <class L, bool Reverse, int Halves>
Index scan_batch_fastest_blocks(const ScanProblem &p, Index b) {
    constexpr Index rows = Halves * L::width;
    if (p.block_rows >= rows) {
        for (; b + rows <= p.batch; b += rows) {
            scan_batch_fastest_block<L, Reverse, Halves>(p, b);
        }
    }
    if constexpr (Halves > 1) {
        return scan_batch_fastest_blocks<L, Reverse, Halves / 2>(p, b);
    } else {
        return b;
    }
}

template <class L, bool Reverse>
void scan_batch_fastest_directed(const ScanProblem &p) {
    const Index b = p.features < L::width ? scan_batch_fastest_narrow<L, Reverse>(p)
                                          : scan_batch_fastest_blocks<L, Reverse, 8>(p, 0);
    scan_rows_from<L>(p, b);
}

template <class L>
void scan_batch_fastest(const ScanProblem &p) {
    in_scan_direction(p, [&](auto reverse) { scan_batch_fastest_directed<L, decltype(reverse)::value>(p); });
}

// Picks the path for the problem's layout. The choice affects speed only.
template <class L>
void run_scan(const ScanProblem &p) {
    const bool time_contiguous = p.gate_strides[1] == 4 && p.input_strides[1] == 4;
    const bool features_contiguous = p.gate_strides[2] == 4 && p.input_strides[2] == 4;
    if constexpr (L::width > 1) {
        // The dispatcher provides a scratch block exactly when the arrays
        // are stored time-fastest.
        if (p.scratch != nullptr) {
            scan_time_fastest<L>(p);
            return;
        }
        if (time_contiguous && p.steps >= 16 && p.features == 1 && p.batch >= L::width) {
            scan_single_feature<L>(p);
            return;
        }
    }
    if constexpr (L::width > 1) {
        if (p.steps == 1 && features_contiguous && p.initial_state_strides[1] == 4) {
            scan_single_step<L>(p);
            return;
        }
        if (p.gate_strides[0] == 4 && p.input_strides[0] == 4 && p.block_rows >= L::width) {
            scan_batch_fastest<L>(p);
            return;
        }
        if (fits_adjacent_rows<L>(p)) {
            scan_adjacent_rows<L>(p);
            return;
        }
        if constexpr (L::transposes_feature_pairs) {
            if (rows_of_contiguous_steps(p, 2) && p.batch >= feature_pair_rows<L>()) {
                scan_feature_pairs<L>(p);
                return;
            }
        }
    }
    using RowPairs = typename L::row_pair_lanes;
    if constexpr (!std::is_void<RowPairs>::value) {
        if (p.features == 4 && features_contiguous && p.batch >= 2) {
            scan_row_pairs<RowPairs>(p);
            return;
        }
        if (rows_of_contiguous_steps(p, 3) && p.steps >= 2) {
            scan_triple_row_pairs<RowPairs>(p);
            return;
        }
    }
    // Vectors load contiguous features, or gather the features of rows at
    // least a vector wide; single floats load any.
    if constexpr (L::width > 1) {
        if (features_contiguous && fits_narrow_rows<L>(p)) {
            scan_narrow_rows<L>(p);
            return;
        }
        if (!features_contiguous && fits_narrow_rows<L>(p, gathered_row_vectors)) {
            scan_narrow_rows<L, StridedFeatures>(p);
            return;
        }
        using HalfLanes = typename L::half_lanes;
        if constexpr (!std::is_void<HalfLanes>::value) {
            if (features_contiguous && fits_narrow_rows<HalfLanes>(p)) {
                scan_narrow_rows<HalfLanes>(p);
                return;
            }
        }
    }
    if (fits_narrow_rows<PortableLanes>(p)) {
        if (features_contiguous) {
            scan_narrow_rows<PortableLanes>(p);
        } else {
            scan_narrow_rows<PortableLanes, StridedFeatures>(p);
        }
        return;
    }
    scan_by_feature_rows<L>(p);
}

} // namespace
} // namespace scan
} // namespace snn
