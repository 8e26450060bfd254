// The backward pass of lif_forward with the reset detached (as snntorch's
// Leaky has it by default: r[t] = H(m[t-1] - threshold), cloned and
// detached), in one reverse pass over the arrays.
//
// With the reset a constant of each step, the membrane is a linear
// recurrence m[t] = a[t]*m[t-1] + x[t] - r[t]*threshold, a[t] = decay (no
// reset, subtract) or decay*(1 - r[t]) (to zero). The loss reaches m[t]
// from outside the recurrence through dL/dm[t] (`grad_membranes`) and
// through the spike s[t] = H(m[t] - threshold), whose derivative the
// surrogate replaces: share[t] = surrogate(dL/ds[t], m[t] - threshold),
//
//     given:         share = g                     (g already holds dL/d(m - threshold))
//     fast_sigmoid:  share = g / ((k*|e| + 1)*(k*|e| + 1)),  k the slope
//     atan:          share = ((1 / (1 + (c*e)*(c*e))) * h) * g,  c = pi/2*alpha, h = alpha/2
//
// with e = m[t] - threshold and g = dL/ds[t]: snntorch's formulas in torch's
// float32 operations (its scalar-over-tensor division is a reciprocal and a
// product). With local[t] = dL/dm[t] + share[t] (either term 0 where its
// array is absent), the adjoint is lam[t] = local[t] + a[t+1]*lam[t+1],
// lam[T-1] = local[T-1], and
//
//     dL/dx[t]        = lam[t]
//     dL/dinitial     = a[0]*lam[0]
//     dL/ddecay       = sum over b, t of lam[t]*k[t], k[t] = m[t-1] or (to zero) (1 - r[t])*m[t-1]
//     dL/dthreshold   = sum over b, t of -(r[t]*lam[t]) (subtract only), then -share[t]
//                       (-0.0 where there are no terms)
//
// with m[-1] = initial and r[t] = H(m[-1] - threshold) at t = 0, s[t-1]
// after. Each product is one float32 operation; the per-neuron sums are
// float64, from -0.0, over b then t in the pass's order (t from T-1 down,
// b in order within each step, the two threshold terms of an element in
// the order written), each rounded to float32 once.
#pragma once

#include <cstdint>

#include "nn/lif_forward.hpp"
#include "scan/gated_scan.hpp"

namespace snn {
namespace nn {

enum class LifSurrogate : std::uint8_t { given, fast_sigmoid, atan };

struct LifBackwardProblem {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    LifReset reset;
    LifSurrogate surrogate;
    float surrogate_scale;          // fast_sigmoid: the slope k; atan: pi/2*alpha, rounded to float32
    float surrogate_height;         // atan: alpha/2, rounded to float32
    scan::StridedArray3 grad_membranes;  // (B, T, D), or data == nullptr for none
    scan::StridedArray3 grad_spikes;     // (B, T, D), or data == nullptr for none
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
