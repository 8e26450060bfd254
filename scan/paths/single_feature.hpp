// Single features along time: one feature contiguous along t, each batch
// row one chain, `width` chains in the lanes of a vector.
//
// Takes: features == 1, t stride 4 bytes in both inputs, at least
// `tile_steps` steps and at least `width` batch rows; any batch strides. Streams the result
// when the plan says so and the result is aligned to whole tiles; otherwise
// stores it plainly. Uses no buffer.
#pragma once

#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"

namespace snn {
namespace scan {
namespace {

// Each chain is read a tile (`tile_steps`, a cache line) at a time. Quads of four steps of `width`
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
    // first. Two lines apart they do not meet, but each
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
    // hand-overs cost little, and a restarting tile compiled in beside the
    // streaming one would make the compiler spill in it.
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
        const Index row_bytes = problem.steps * float_bytes;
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
        const Index skew_bytes = direction * lane_skew * float_bytes;
        return Lanes{gate_at(p, first_chain, 0, 0),
                     input_at(p, first_chain, 0, 0),
                     reinterpret_cast<char *>(result_at(p, first_chain, 0)),
                     chains_per_lane * p.gate_strides[0] + skew_bytes,
                     chains_per_lane * p.input_strides[0] + skew_bytes,
                     chains_per_lane * p.steps * float_bytes + skew_bytes};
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
            // for now: the hardware prefetchers alone lose some of this
            // many streams for some placements of the arrays.
            const Index ahead = (t0 + direction * prefetch_tiles * tile_steps) * float_bytes;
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
            const Index offset = (t0 + quad * 4) * float_bytes;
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
                L::stream_lines(lanes.out + t0 * float_bytes + group * width * lanes.out_lane_bytes,
                                lanes.out_lane_bytes, states[group]);
            }
        }
    }

    // A step outside the full tiles, read with gathers: lane k's element
    // lies `chains_per_lane` rows and `skew` steps beyond lane k-1's. No
    // lane starts a chain here: lanes run several chains only when they are
    // long enough for that.
    void single_step(Index first_chain, Index t, vec (&h)[Groups]) const {
        const Index skew_bytes = direction * skew * float_bytes;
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
    // twice store the same bits. They go in tiles, like the stretch, not
    // lane by lane a float at a time.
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
    // Joined chains save the hand-overs between passes.
    const Index chains_per_lane = p.batch / Scan::lanes_per_pass;
    if (Scan::joinable && !p.stream_result && chains_per_lane > 1 && Scan::chains_join(p)) {
        chain = Scan(p, chains_per_lane).run_from(chain);
    }
    chain = Scan(p, 1).run_from(chain);
    chain = SingleFeatureScan<L, Reverse, Stream, 1>(p, 1).run_from(chain);
    for (; chain < p.batch; ++chain) {
        scan_single_chain(p, chain, 0);
    }
    if constexpr (Stream) {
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
    QUORVEL_PATH_TAKES("single_feature", p.features == 1 && p.gate_strides[1] == float_bytes
                                             && p.input_strides[1] == float_bytes && p.steps >= tile_steps
                                             && p.batch >= L::width);
    // Tiles of every chain must start at the same offset within a cache line.
    const bool aligned = reinterpret_cast<std::uintptr_t>(p.result) % 16 == 0 && p.steps % tile_steps == 0;
    if constexpr (L::streams) {
        if (p.stream_result && aligned) {
            scan_single_feature_storing<L, true>(p);
            return;
        }
    }
    scan_single_feature_storing<L, false>(p);
}

} // namespace
} // namespace scan
} // namespace snn
