// Batch rows fastest in memory (arrays in Fortran order, or stored
// time-major with a single feature): a vector holds one feature of `width`
// consecutive rows.
//
// Takes: batch stride 4 bytes in both inputs, at least `width` rows; any t
// and d strides. Uses the state buffer for `block_rows` rows of every
// feature, or of a slab of features where the buffer holds fewer; the rows
// left over go to remaining_rows.
#pragma once

#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"
#include "scan/paths/remaining_rows.hpp"

namespace snn {
namespace scan {
namespace {

// At each step a vector holds one feature of `width` consecutive rows,
// loaded in place, and a square of
// `width` features is transposed in registers into pieces of the rows'
// results. Blocks of `RowVectors` such vectors per feature keep their states
// in the buffer, laid out (feature, row), and go through all steps before
// the next block; every result row is written a step at a time. Blocks of
// up to eight vectors (64 rows on AVX2) read runs of lines rather than one
// line from each of many pages, and each square of features goes through
// all of the block's vectors of rows before the next, so that a line is
// used whole as soon as it comes in, before the planes of power-of-two
// counts of features, which share cache sets, can evict it.
//
// A reverse scan takes the vectors of rows downwards in memory too, so
// that each feature's reads run one way, within a step and from step to
// step, which the prefetchers follow.
template <class L, bool Reverse, int RowVectors>
void scan_batch_fastest_slab(const ScanProblem &p, Index first_row, Index begin, Index end) {
    using vec = typename L::vec;
    constexpr Index width = L::width;
    constexpr Index rows = RowVectors * width;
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
            for (Index n = 0; n < RowVectors; ++n) {
                const Index row_vector = Reverse ? RowVectors - 1 - n : n;
                const Index low = first_row + row_vector * width;
                const Index rows_offset = row_vector * width * float_bytes;
                float *state = p.state + row_vector * width;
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
        for (Index n = 0; n < RowVectors; ++n) {
            const Index row_vector = Reverse ? RowVectors - 1 - n : n;
            const Index low = first_row + row_vector * width;
            const Index rows_offset = row_vector * width * float_bytes;
            float *state = p.state + row_vector * width;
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
template <class L, bool Reverse, int RowVectors>
void scan_batch_fastest_block(const ScanProblem &p, Index first_row) {
    constexpr Index rows = RowVectors * L::width;
    const Index slab = p.state_floats / rows / L::width * L::width;
    for (Index begin = 0; begin < p.features; begin += slab) {
        const Index end = p.features - begin > slab ? begin + slab : p.features;
        scan_batch_fastest_slab<L, Reverse, RowVectors>(p, first_row, begin, end);
    }
}

// Rows of fewer features than a vector would have their results written a
// float at a time to as many rows as there are lanes, which lie a power of
// two apart as often as not. Their states stay in registers instead, each
// step's vectors go to a tile of `tile_steps` steps, and the tile is copied out
// transposed, a run of steps of each row at a time, not a float to each
// of many rows at every step.
template <class L, bool Reverse, int RowVectors, int Features>
void scan_batch_fastest_narrow_block(const ScanProblem &p, Index first_row) {
    constexpr Index width = L::width;
    constexpr Index rows = RowVectors * width;
    // tile[slot][feature][row], slots in ascending t as in the result.
    float tile[tile_steps * Features * rows];
    typename L::vec h[RowVectors][Features];
    for (Index row_vector = 0; row_vector < RowVectors; ++row_vector) {
        for (Index d = 0; d < Features; ++d) {
            float lanes[width];
            for (Index j = 0; j < width; ++j) {
                lanes[j] = initial_state_at(p, first_row + row_vector * width + j, d);
            }
            h[row_vector][d] = L::load(lanes);
        }
    }
    const Index gate_feature = p.gate_strides[2];
    const Index input_feature = p.input_strides[2];
    const auto step = [&](Index t, Index slot) {
        for (Index n = 0; n < RowVectors; ++n) {
            const Index row_vector = Reverse ? RowVectors - 1 - n : n;
            const char *gate = gate_at(p, first_row + row_vector * width, t, 0);
            const char *input = input_at(p, first_row + row_vector * width, t, 0);
            for (Index d = 0; d < Features; ++d) {
                h[row_vector][d] = gated_step<L>(L::load(gate + d * gate_feature), h[row_vector][d],
                                           L::load(input + d * input_feature));
                L::store(tile + (slot * Features + d) * rows + row_vector * width, h[row_vector][d]);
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
    in_step_tiles<Reverse>(p.steps, step, flush);
}

constexpr int power_of_two_at_most(int n) {
    int power = 1;
    while (power * 2 <= n) {
        power *= 2;
    }
    return power;
}

// As many rows at a time as `batch_fastest_vectors` vectors of states hold, so that a pass
// reads whole lines of the inputs where it can; the rows left over go a
// vector at a time. Returns the first row not scanned.
template <class L, bool Reverse, int Features>
Index scan_batch_fastest_narrow_rows(const ScanProblem &p) {
    constexpr Index width = L::width;
    constexpr int row_vectors = power_of_two_at_most(batch_fastest_vectors / Features);
    Index b = 0;
    for (; b + row_vectors * width <= p.batch; b += row_vectors * width) {
        scan_batch_fastest_narrow_block<L, Reverse, row_vectors, Features>(p, b);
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

// Blocks of `RowVectors` vectors of rows from `b` on while they fit in the
// state buffer, then of row_vector as many for the rows left over; returns the
// first row not scanned.
template <class L, bool Reverse, int RowVectors>
Index scan_batch_fastest_blocks(const ScanProblem &p, Index b) {
    constexpr Index rows = RowVectors * L::width;
    if (p.block_rows >= rows) {
        for (; b + rows <= p.batch; b += rows) {
            scan_batch_fastest_block<L, Reverse, RowVectors>(p, b);
        }
    }
    if constexpr (RowVectors > 1) {
        return scan_batch_fastest_blocks<L, Reverse, RowVectors / 2>(p, b);
    } else {
        return b;
    }
}

template <class L, bool Reverse>
void scan_batch_fastest_directed(const ScanProblem &p) {
    const Index b = p.features < L::width ? scan_batch_fastest_narrow<L, Reverse>(p)
                                          : scan_batch_fastest_blocks<L, Reverse, batch_fastest_vectors>(p, 0);
    scan_rows_from(p, b);
}

template <class L>
void scan_batch_fastest(const ScanProblem &p) {
    QUORVEL_PATH_TAKES("batch_fastest", p.gate_strides[0] == float_bytes && p.input_strides[0] == float_bytes
                                            && p.batch >= L::width);
    in_scan_direction(p, [&](auto reverse) { scan_batch_fastest_directed<L, decltype(reverse)::value>(p); });
}

} // namespace
} // namespace scan
} // namespace snn
