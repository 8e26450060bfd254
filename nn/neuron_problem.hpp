// What a neuron pass is handed: the extents, the thread count, and the arrays,
// as strided views. Free of lanes and of Python: the bindings fill these, the
// drivers (neuron_forward.hpp, neuron_backward.hpp) read them.
//
// Element [b, t, d] of a (B, T, D) view lies at data + b*strides[0] +
// t*strides[1] + d*strides[2] bytes (any strides, zero and negative
// included, no alignment assumed); element [b, d] of a (B, D) view at
// data + b*strides[0] + d*strides[1].
#pragma once

#include <cstdint>

#include "scan/gated_scan.hpp"

namespace snn {
namespace nn {

using Index = std::int64_t;
using ReadArray3 = scan::StridedArray3;
using ReadArray2 = scan::StridedArray2;

struct WriteArray3 {
    char *data;
    Index strides[3];
};

// The most states and outputs a neuron step has (neuron_step.hpp).
constexpr int max_states = 4;
constexpr int max_outputs = 4;

struct PassShape {
    Index batch;
    Index steps;
    Index features;
    int threads;  // at least 1; the bits do not depend on it
};

struct ForwardArrays {
    ReadArray3 currents;                // (B, T, D)
    ReadArray2 initial[max_states];     // (B, D) each: the states before the first step
    WriteArray3 outputs[max_outputs];   // (B, T, D) each, in the step's order
};

struct BackwardArrays {
    ReadArray3 saved[max_outputs];         // the forward's outputs that the step reads
    ReadArray2 initial[max_states];        // as the forward had them
    ReadArray3 grad_outputs[max_outputs];  // dL/d(output); data == nullptr: none (zero)
    WriteArray3 grad_currents;             // (B, T, D)
    float *grad_initial[max_states];       // row-major (B, D) each
    double *sums;                          // out: the step's parameter sums, row-major (sums, D)
    // Row-major (adjoints, B, D), or null. Given, it holds the adjoints that
    // enter step T-1 from steps beyond the problem's (a pass run one step at
    // a time), and on return those carried out of step 0; null, they start
    // at zero and are not kept.
    float *adjoints;
};

} // namespace nn
} // namespace snn
