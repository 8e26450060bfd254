// Leaky integrate-and-fire neurons in spikingjelly's LIFNode order: each
// step charges, fires and resets, the reset within the step. From
// v = initial[b, d]:
//
//     h = v + (x[t] - (v - v_reset)) / tau      (decay_input)
//     h = v - (v - v_reset) / tau + x[t]        (otherwise)
//     s = 1 where h >= threshold, else 0 (a membrane at the threshold fires)
//     v = h - s*threshold                       (soft reset: v_reset is 0 in the charge)
//     v = s*v_reset + (1 - s)*h                 (hard reset)
//
// each one float32 operation with its operands in that order, none fused:
// spikingjelly's CPU float32 path (its `_ops/lif/cpu.py`), so that spikes
// and membranes are bit for bit its own.
#pragma once

#include <cstdint>

#include "nn/lif_forward.hpp"
#include "scan/gated_scan.hpp"

namespace snn {
namespace nn {

struct LifNodeProblem {
    std::int64_t batch;
    std::int64_t steps;
    std::int64_t features;
    float tau;          // > 1
    bool decay_input;
    bool hard_reset;    // reset to v_reset; else subtract the threshold
    float v_reset;      // 0 for the soft reset
    float threshold;
    scan::StridedArray3 currents;  // (B, T, D)
    scan::StridedArray2 initial;   // (B, D)
    WriteArray3 charged;           // (B, T, D): h, before the reset
    WriteArray3 spikes;            // (B, T, D), 0.0f or 1.0f
    WriteArray3 membranes;         // (B, T, D): v, after the reset
};

// All extents at least 1; outputs not overlapping inputs or each other.
void lif_node_forward(const LifNodeProblem &problem);

} // namespace nn
} // namespace snn
