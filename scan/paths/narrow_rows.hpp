// Narrow rows: a row of `width` to `narrow_row_vectors * width` features
// keeps its whole state in registers, a vector per `width` features.
//
// Takes: features contiguous (ContiguousFeatures) or strided and gathered a
// float at a time (StridedFeatures, up to `gathered_row_vectors` vectors of
// more than one lane); any t and batch strides. Runs on the lanes the plan names: the kernel's,
// its narrower ones, or a single float. Uses no buffer.
#pragma once

#include <type_traits>

#include "scan/path_geometry.hpp"
#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"
#include "scan/scan_plan.hpp"

namespace snn {
namespace scan {
namespace {

// When the width does not divide the row, the last vector overlaps the one
// before it; the features they share get the same updates from the same
// states, so both store the same bits. Each row walks all its steps before
// the next, three streams per row, and a step costs its updates alone, with
// no bookkeeping per row and step and no round trip of the state through
// memory. Two rows go side by side while their states fit in
// `narrow_row_vectors` vectors, so that one row's updates fill the wait on
// the other's; their six streams still fit in the ways of a cache set when
// the rows lie a power of two apart. Rows that lie side by side at every
// step (arrays stored time-major) share their streams, so as many go
// together as their states fit in those vectors, and each step reads one
// run of lines.
//
// Features that do not lie side by side (slices along d) are gathered
// into the vectors a float at a time, in rows of up to
// `gathered_row_vectors` vectors: with more, the states and the gathers'
// temporaries outgrow the registers.

// Vector v covers the features from `v * width` on, but for the last, which
// ends with the row and may overlap the one before. The others' places are
// compile-time constants, so that each load and store addresses its row
// directly; arrays of run-time offsets would outgrow the registers.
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
    // Blocks of more than two rows side by side ask for each step's run of
    // lines a few steps ahead; blocks of one or two gain nothing from it.
    const Index block_bytes = Rows * features * float_bytes;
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
// that the whole pass runs in one direction, not from one block's first
// step up to the next block's last.
template <class L, bool Reverse, class FeatureRead, int Vectors>
void scan_narrow_rows_of(const ScanProblem &p) {
    constexpr int pair = 2 * Vectors <= narrow_row_vectors ? 2 : 1;
    constexpr int side_by_side = narrow_row_vectors / Vectors;
    const Index side_by_side_end = rows_follow_at_each_step(p) ? p.batch / side_by_side * side_by_side : 0;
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
    [[maybe_unused]] constexpr bool gathered = std::is_same<FeatureRead, StridedFeatures>::value;
    [[maybe_unused]] constexpr Index most_vectors = gathered && L::width > 1 ? gathered_row_vectors : narrow_row_vectors;
    QUORVEL_PATH_TAKES("narrow_rows", p.features <= most_vectors * L::width
                                          && (gathered || (p.gate_strides[2] == float_bytes
                                                           && p.input_strides[2] == float_bytes)));
    in_scan_direction(p, [&](auto reverse) {
        scan_narrow_rows_directed<L, FeatureRead, decltype(reverse)::value>(p);
    });
}

} // namespace
} // namespace scan
} // namespace snn
