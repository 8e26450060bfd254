// The backward pass of lif_forward with the reset detached (as snntorch's
// Leaky has it by default: r[t] = H(m[t-1] - threshold), cloned and
// detached), in one reverse pass over the arrays.
//
// With the reset a constant of each step, the membrane is a linear
// recurrence m[t] = a[t]*m[t-1] + x[t] - r[t]*threshold, a[t] = decay (no
// reset, subtract) or decay*(1 - r[t]) (to zero). Given `local[t]`, the
// gradient that reaches m[t] from outside the recurrence (dL/dm[t] plus
// dL/ds[t] times the surrogate's derivative, which the caller forms), the
// adjoint is lam[t] = local[t] + a[t+1]*lam[t+1], lam[T-1] = local[T-1], and
//
//     dL/dx[t]        = lam[t]
//     dL/dinitial     = a[0]*lam[0]
//     dL/ddecay       = sum over b, t of lam[t]*k[t], k[t] = m[t-1] or (to zero) (1 - r[t])*m[t-1]
//     dL/dthreshold   = sum over b, t of -(r[t]*lam[t])  (subtract; 0 otherwise: the reset's share;
//                                                     the spikes' share is the caller's)
//
// with m[-1] = initial and r[t] = H(m[t-1] - threshold), which is s[t-1]
// for t > 0. Each product is one float32 operation; the per-neuron sums are
// float64, from -0.0, over b then t in the pass's order (t from T-1 down,
// b in order within each step), each rounded to float32 once.
#pragma once

#include <cstdint>

#include "nn/lif_forward.hpp"
#include "scan/gated_scan.hpp"

namespace snn {
namespace nn {

struct LifBackwardProblem {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    LifReset reset;
    scan::StridedArray3 local;      // (B, T, D)
    scan::StridedArray3 membranes;  // (B, T, D): lif_forward's
    scan::StridedArray3 spikes;     // (B, T, D): lif_forward's
    scan::StridedArray2 initial;    // (B, D)
    const float *decay;             // (D,), contiguous
    const float *threshold;         // (D,), contiguous
    WriteArray3 grad_currents;      // (B, T, D)
    float *grad_initial;            // row-major (B, D)
    float *grad_decay;              // (D,)
    float *grad_threshold;          // (D,)
};

// All extents at least 1; the outputs must not overlap the inputs or each
// other. Throws std::bad_alloc if the pass's state cannot be allocated.
void lif_backward(const LifBackwardProblem &problem);

} // namespace nn
} // namespace snn
