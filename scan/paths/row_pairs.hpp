// Row pairs: two batch rows in one vector of the kernel's row-pair lanes
// (one AVX2 vector, or two SSE2 ones).
//
// scan_row_pairs takes rows of four contiguous features, any t and batch
// strides, at least two rows. scan_triple_row_pairs takes rows of three
// features contiguous along t (each step 12 bytes after the previous), at
// least two steps. Neither uses a buffer.
#pragma once

#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"

namespace snn {
namespace scan {
namespace {

// With four contiguous features, one 8-lane vector (or a pair of 4-lane
// ones) holds the state of two batch rows. One pair at a time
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
    QUORVEL_PATH_TAKES("row_pairs", p.features == 4 && p.gate_strides[2] == float_bytes
                                        && p.input_strides[2] == float_bytes && p.batch >= 2);
    in_scan_direction(p, [&](auto reverse) { scan_row_pairs_directed<L, decltype(reverse)::value>(p); });
}

// Paired rows of three contiguous features: a row's step is read and
// written as four floats, the fourth being the next step's first feature
// (forwards) or the first being the previous step's last (backwards). That
// lane computes on its neighbour's values and stores over the neighbour's
// place, which the neighbour's own step overwrites later in the scan, so
// every load and store stays within the row. The last step in scan order
// has no such neighbour and goes a float at a time.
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
    // accessors, the addresses cost the loop little.
    constexpr Index step_bytes = 12;
    const Index window = -lead * float_bytes;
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
    QUORVEL_PATH_TAKES("triple_row_pairs", p.features == 3 && p.gate_strides[2] == float_bytes
                                               && p.input_strides[2] == float_bytes
                                               && p.gate_strides[1] == 3 * float_bytes
                                               && p.input_strides[1] == 3 * float_bytes && p.steps >= 2);
    in_scan_direction(p, [&](auto reverse) { scan_triple_row_pairs_directed<L, decltype(reverse)::value>(p); });
}

} // namespace
} // namespace scan
} // namespace snn
