// A single step with contiguous features, elementwise.
//
// Takes: steps == 1, d stride 4 bytes in both inputs and in the initial
// state; any batch strides (the plan merges rows that follow one another).
// Reads the initial state where it lies and uses no buffer.
#pragma once

#include "scan/path_contract.hpp"
#include "scan/paths/common.hpp"

namespace snn {
namespace scan {
namespace {

// A single step with contiguous features reads the initial state where it
// lies: a state buffer would only add a copy of it.
template <class L>
void scan_single_step(const ScanProblem &p) {
    QUORVEL_PATH_TAKES("single_step", p.steps == 1 && p.gate_strides[2] == float_bytes
                                          && p.input_strides[2] == float_bytes
                                          && p.initial_state_strides[1] == float_bytes);
    constexpr Index width = L::width;
    for (Index b = 0; b < p.batch; ++b) {
        const char *gate = gate_at(p, b, 0, 0);
        const char *input = input_at(p, b, 0, 0);
        const char *initial = p.initial_state + b * p.initial_state_strides[0];
        float *out = result_at(p, b, 0);
        Index d = 0;
        for (; d + width <= p.features; d += width) {
            const Index offset = d * float_bytes;
            L::store(out + d, gated_step<L>(L::load(gate + offset), L::load(initial + offset),
                                            L::load(input + offset)));
        }
        for (; d < p.features; ++d) {
            const Index offset = d * float_bytes;
            out[d] = gated_step(load_float(gate + offset), load_float(initial + offset),
                                load_float(input + offset));
        }
    }
}

} // namespace
} // namespace scan
} // namespace snn
