// Adjacent rows: rows of 2 to `width - 1` contiguous features that follow
// one another at each step (arrays stored time-major), several rows to a
// vector, a block of whole rows at a time with their states in registers.
//
// Takes: that layout with at least one block of rows; the rows left over go
// to remaining_rows. Uses no buffer.
#pragma once

#include <numeric>

#include "scan/path_geometry.hpp"
#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"
#include "scan/paths/remaining_rows.hpp"

namespace snn {
namespace scan {
namespace {

// Vectors run along the features as they lie in memory, several rows to a vector, a block of whole rows at a time
// with their states in registers, so that every line of the inputs is read
// once. Each step's vectors go to a tile of `tile_steps` steps, copied out a run of
// steps of each row at a time, so that the results too are written in runs.

template <class L, bool Reverse, int Features>
void scan_adjacent_rows_block(const ScanProblem &p, Index first_row) {
    constexpr int vectors = adjacent_row_vectors(L::width, Features);
    constexpr Index width = L::width;
    constexpr Index chains = vectors * width;
    constexpr Index rows = adjacent_block_rows(L::width, Features);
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
    // Each step's block is asked for ahead, as the narrow rows' are.
    constexpr Index ahead = Reverse ? -side_by_side_ahead_steps : side_by_side_ahead_steps;
    const auto step = [&](Index t, Index slot) {
        const char *gate = gate_at(p, first_row, t, 0);
        const char *input = input_at(p, first_row, t, 0);
        prefetch_run(gate, p.gate_strides[1], ahead, chains * float_bytes);
        prefetch_run(input, p.input_strides[1], ahead, chains * float_bytes);
        for (int v = 0; v < vectors; ++v) {
            const Index offset = v * width * float_bytes;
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
    in_step_tiles<Reverse>(p.steps, step, flush);
}

template <class L, bool Reverse, int Features>
Index scan_adjacent_rows_of(const ScanProblem &p) {
    constexpr Index rows = adjacent_block_rows(L::width, Features);
    Index b = 0;
    for (; b + rows <= p.batch; b += rows) {
        scan_adjacent_rows_block<L, Reverse, Features>(p, b);
    }
    return b;
}

template <class L, bool Reverse>
void scan_adjacent_rows_directed(const ScanProblem &p) {
    const Index b = with_count<2, L::width - 1>(p.features, [&](auto features) {
        return scan_adjacent_rows_of<L, Reverse, decltype(features)::value>(p);
    });
    scan_rows_from(p, b);
}

template <class L>
void scan_adjacent_rows(const ScanProblem &p) {
    QUORVEL_PATH_TAKES("adjacent_rows", p.features >= 2 && p.features < L::width
                                            && p.gate_strides[2] == float_bytes && p.input_strides[2] == float_bytes
                                            && p.gate_strides[0] == p.features * float_bytes
                                            && p.input_strides[0] == p.features * float_bytes
                                            && p.batch >= adjacent_block_rows(L::width, p.features));
    in_scan_direction(p, [&](auto reverse) { scan_adjacent_rows_directed<L, decltype(reverse)::value>(p); });
}

} // namespace
} // namespace scan
} // namespace snn
