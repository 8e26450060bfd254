// Leaky integrate-and-fire neurons with a reset, forward in time, free of
// any Python dependency.
//
// For every batch row b and neuron d, from m = initial[b, d], each step t
// takes r = H(m - threshold) from the membrane before it (the reset, a
// constant of the step: detached, as snntorch's Leaky has it by default) and
//
//     none:      m = decay*m + x[t]
//     subtract:  m = (decay*m + x[t]) - r*threshold
//     zero:      m = decay*((1 - r)*m) + x[t]
//
// then fires s[t] = H(m - threshold), H(v) = 1 where v > 0 and 0 elsewhere
// (so a membrane exactly at the threshold does not fire, NaN never does).
// Each operation is one float32 operation with its operands in that order,
// none fused: snntorch's order for each reset, so that membranes and spikes
// are bit for bit those of its float32 Leaky with decay clamped to [0, 1].
#pragma once

#include <cstdint>

#include "scan/gated_scan.hpp"

namespace snn {
namespace nn {

enum class LifReset : std::uint8_t { none, subtract, zero };

// A writable strided view: element [b, t, d] at data + b*strides[0] +
// t*strides[1] + d*strides[2] bytes.
struct WriteArray3 {
    char *data;
    std::int64_t strides[3];
};

struct LifForwardProblem {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    LifReset reset;
    scan::StridedArray3 currents;  // (B, T, D)
    scan::StridedArray2 initial;   // (B, D): the membranes before the first step
    const float *decay;            // (D,), contiguous, each in [0, 1]
    const float *threshold;        // (D,), contiguous
    WriteArray3 membranes;         // (B, T, D)
    WriteArray3 spikes;            // (B, T, D), 0.0f or 1.0f
};

// All extents at least 1; the outputs must not overlap the inputs or each
// other.
void lif_forward(const LifForwardProblem &problem);

} // namespace nn
} // namespace snn
