// Feature pairs: rows of two features contiguous along t (each step 8
// bytes after the previous), two features of `width / 2` batch rows in one
// vector; only for lanes whose pairs of floats can be transposed (AVX2).
//
// Takes: that layout with at least `width / 2` rows; the rows left over go
// to remaining_rows. Uses no buffer.
#pragma once

#include "scan/path_geometry.hpp"
#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"
#include "scan/paths/remaining_rows.hpp"

namespace snn {
namespace scan {
namespace {

// Two features contiguous along t: a batch row's steps are a run of 8-byte
// pairs. One vector holds both features of `width / 2` batch rows, and a
// square of `width / 2` steps of those rows, a pair per row and step, is
// transposed in registers so that each vector holds one step, then back
// for the results: `width / 2` rows' chains in flight instead of a row's two.

template <class L, bool Reverse>
void scan_feature_pair_block(const ScanProblem &p, Index first) {
    using vec = typename L::vec;
    constexpr Index rows = feature_pair_rows(L::width);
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
    // in the loop, rather than through the problem's accessors, keep the
    // compiler's address arithmetic out of it.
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
// far end on the path the plan chooses for fewer rows.
template <class L, bool Reverse>
void scan_feature_pairs_directed(const ScanProblem &p) {
    constexpr Index rows = feature_pair_rows(L::width);
    const Index blocks = p.batch / rows;
    const Index blocked = blocks * rows;
    if (Reverse) {
        scan_rows_from(p, blocked);
    }
    for (Index n = 0; n < blocks; ++n) {
        scan_feature_pair_block<L, Reverse>(p, (Reverse ? blocks - 1 - n : n) * rows);
    }
    if (!Reverse) {
        scan_rows_from(p, blocked);
    }
}

template <class L>
void scan_feature_pairs(const ScanProblem &p) {
    QUORVEL_PATH_TAKES("feature_pairs", p.features == 2 && p.gate_strides[2] == float_bytes
                                            && p.input_strides[2] == float_bytes
                                            && p.gate_strides[1] == 2 * float_bytes
                                            && p.input_strides[1] == 2 * float_bytes
                                            && p.batch >= feature_pair_rows(L::width));
    in_scan_direction(p, [&](auto reverse) { scan_feature_pairs_directed<L, decltype(reverse)::value>(p); });
}

} // namespace
} // namespace scan
} // namespace snn
