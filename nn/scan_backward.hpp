// The backward pass of the gated scan in one pass over the arrays, free of
// any Python dependency.
//
// The forward scan is h[t] = g[t]*h[t-1] + (1 - g[t])*u[t] with h[-1] = s
// (a reverse scan: the same with time flipped, h[T] = s). Given G = dL/dh,
// the adjoint lam[t] = G[t] + g[t+1]*lam[t+1] (lam[T-1] = G[T-1]) gives
//
//     dL/du[t] = (1 - g[t]) * lam[t]
//     dL/dg[t] = lam[t] * (h[t-1] - u[t])
//     dL/ds    = g[0] * lam[0].
//
// The pass walks the steps in the adjoint's order (t = T-1 down to 0 after a
// forward scan), each step's batch rows in order; it keeps the adjoint of
// every chain and needs no array of the forward pass but its result.
#pragma once

#include <cstdint>

#include "nn/neuron_problem.hpp"

namespace snn {
namespace nn {

struct ScanBackwardProblem {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    bool reverse;
    ReadArray3 gate;         // (B, T, D), zero strides along the axes it is broadcast over
    ReadArray3 input;        // (B, T, D)
    ReadArray2 initial;      // (B, D)
    ReadArray3 states;       // (B, T, D): the forward scan's result
    ReadArray3 grad_states;  // (B, T, D): dL/dh
    // dL/du, (B, T, D), element [b, t, d] at grad_input + b*grad_input_strides[0]
    // + t*grad_input_strides[1] + d, in floats (its features contiguous).
    float *grad_input;
    std::int64_t grad_input_strides[2];
    // dL/ds, row-major (B, D).
    float *grad_initial;
    // dL/dg summed to the gate's own extents, row-major; each extent is 1
    // (summed over that axis) or the full one. Null: not computed.
    float *grad_gate;
    std::int64_t gate_extents[3];
};

// Fills the three gradients. All extents must be at least 1, the outputs
// must not overlap the inputs or each other.
//
// Exactness:
// - Every product and difference is one float32 operation, operands in the
//   order written above, no fused multiply-add.
// - When the gate is constant in time (its time stride is 0, or T = 1) and
//   every gate value is finite, dL/du is carried by the scan's own recurrence
//   mu[t] = g*mu[t+1] + (1 - g)*G[t] from mu = 0, so it is bit for bit
//   `fast_associative_scan(g, G, 0, reverse=not reverse)`. Otherwise it is
//   (1 - g[t]) * lam[t], which needs no division and so stays finite for
//   gates of exactly 1.
// - dL/dg: each term lam[t]*(h[t-1] - u[t]) is rounded to float32. Terms that
//   sum into one element of the gate's gradient are added in float64, from
//   -0.0: first over the steps, in the adjoint's order, for each chain (b, d);
//   then those chain sums in the order of (b, d), b slowest. A term that sums
//   with no other is stored as it is. Each sum is rounded to float32 once.
//
// Throws std::bad_alloc if the adjoint's state cannot be allocated.
void scan_backward(const ScanBackwardProblem &problem);

} // namespace nn
} // namespace snn
