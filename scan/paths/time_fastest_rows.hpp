// Time-fastest rows: features stored time-fastest (t stride 4 bytes, d
// strided), each feature of a batch row a chain contiguous along t.
//
// Takes: that layout with more than one feature and at least `tile_steps`
// steps, when the plan's staging block and one state row fit the scratch
// budget.
// Uses: the staging block (chain_scratch_floats) and one state row.
#pragma once

#include "scan/lanes_portable.hpp"
#include "scan/path_geometry.hpp"
#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"

namespace snn {
namespace scan {
namespace {

// `block_chains` chains at a time are read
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
                    stage[s * block_chains + c + k] = load_float(rows + k * stride + s * float_bytes);
                }
            }
        }
        for (Index n = 0; n < squares; ++n) {
            const Index s = (Reverse ? squares - 1 - n : n) * width;
            typename L::vec square[width];
            for (Index k = 0; k < width; ++k) {
                square[k] = L::load(rows + k * stride + s * float_bytes);
            }
            L::transpose(square);
            for (Index j = 0; j < width; ++j) {
                L::store(stage + (s + j) * block_chains + c, square[j]);
            }
        }
        if (!Reverse) {
            for (Index s = square_steps; s < steps; ++s) {
                for (Index k = 0; k < width; ++k) {
                    stage[s * block_chains + c + k] = load_float(rows + k * stride + s * float_bytes);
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
            stage[s * block_chains + c] = load_float(first + c * stride + s * float_bytes);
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
// narrower lanes, down to single floats.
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
    // row of eight features would become two blocks of four, too few for a
    // vector.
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
    float *gate_stage = p.staging;
    float *input_stage = p.staging + block_steps * block_chains;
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
            stage_chains<L, Reverse>(gate + first * gate_stride + t_low * float_bytes, gate_stride, 0,
                                     chains, steps, gate_stage);
            stage_chains<L, Reverse>(input + first * input_stride + t_low * float_bytes, input_stride, 0,
                                     chains, steps, input_stage);
            scan_staged_block<L, Reverse>(gate_stage, input_stage, p.state + first, 0, chains, steps,
                                          result_at(p, b, t_low) + first, p.features);
        }
    }
}

template <class L>
void scan_time_fastest(const ScanProblem &p) {
    QUORVEL_PATH_TAKES("time_fastest", p.features > 1 && p.gate_strides[1] == float_bytes
                                           && p.input_strides[1] == float_bytes && p.steps >= tile_steps
                                           && p.staging != nullptr && p.staging_floats >= chain_scratch_floats
                                           && p.state_floats >= p.features);
    for (Index b = 0; b < p.batch; ++b) {
        if (p.reverse) {
            scan_time_fastest_row<L, true>(p, b);
        } else {
            scan_time_fastest_row<L, false>(p, b);
        }
    }
}

} // namespace
} // namespace scan
} // namespace snn
