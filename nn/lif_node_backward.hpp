// The backward pass of lif_node_forward with the reset detached
// (spikingjelly's detach_reset=True), in one reverse pass.
//
// Each step is h[t] = c*v[t-1] + e*x[t] + const, c = 1 - 1/tau, e = 1/tau
// (decay_input) or 1, then v[t] = h[t] - s[t]*threshold (soft) or
// s[t]*v_reset + (1 - s[t])*h[t] (hard), s[t] held constant. Given
// local[t], the gradient that reaches h[t] from the spikes (dL/ds[t] times
// the surrogate's derivative, which the caller forms), and grad_v[t] = dL/dv[t]:
//
//     mu[t]  = grad_v[t] + c*eta[t+1]            (eta[T] = 0)
//     eta[t] = local[t] + k[t]*mu[t]             k[t] = 1 (soft) or 1 - s[t] (hard)
//     dL/dx[t] = eta[t]/tau (decay_input) or eta[t];  dL/dinitial = c*eta[0]
//     dL/dthreshold's reset share = sum of -(s[t]*mu[t]) (soft; 0 for hard)
//
// c is formed as 1 - 1/tau in float32. The threshold's terms are summed in
// float64 from -0.0 per neuron (b within each step, steps from the last),
// and those D sums added in order of d, once rounded to float32 by the
// caller.
#pragma once

#include <cstdint>

#include "nn/lif_forward.hpp"
#include "scan/gated_scan.hpp"

namespace snn {
namespace nn {

struct LifNodeBackwardProblem {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    float tau;
    bool decay_input;
    bool hard_reset;
    scan::StridedArray3 local;   // (B, T, D): dL/ds * surrogate'
    scan::StridedArray3 grad_v;  // (B, T, D): dL/dv after the reset
    scan::StridedArray3 spikes;  // (B, T, D): lif_node_forward's
    WriteArray3 grad_currents;   // (B, T, D)
    float *grad_initial;         // row-major (B, D)
    double *threshold_sum;       // out: one float64 sum (the threshold is one number)
};

void lif_node_backward(const LifNodeBackwardProblem &problem);

} // namespace nn
} // namespace snn
