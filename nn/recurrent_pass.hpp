// Recurrent neurons, snntorch's RLeaky: Synaptic's step with alpha 0
// (steps/synaptic_step.hpp) whose current at step t is the input plus a
// linear layer's product with the spikes of step t-1 (spikes0 before the
// first): x'[t] = x[t] + (W s[t-1] + b). Built from a kernel's passes, one
// step at a time, with no lanes of its own:
//
//   forward, t = 0 .. T-1:   x'[t] by spike_product (spike_product.hpp: b,
//                            then the columns of W that s[t-1] selects, in
//                            ascending order, then x[t] added), then the
//                            neuron's forward for that step (a row of W
//                            holding a NaN or an infinity summed again
//                            over every k, so that it gives NaN as a dense
//                            product does: inf * 0 where no spike selects);
//   backward, t = T-1 .. 0:  the neuron's backward for that step, its
//                            adjoints carried from step t+1, which gives
//                            dL/dx[t] = dL/dx'[t]; the spikes of step t-1
//                            then receive dL/ds[t-1] + W^T dL/dx'[t]
//                            (dense_product.hpp; dL/dspikes0 at t = 0);
//   weights:                 dL/dW^T by spike_weight_gradient over the rows
//                            (t, b) in order, s[t-1] selecting dL/dx'[t].
//
// The rows are independent through time, so the work is split into blocks
// of rows, each run through every step by one thread: forwards one block per
// thread, backwards blocks of rows_per_sum (4) rows. The sums dL/db,
// dL/dbeta and dL/dthreshold are float64: each block's over its steps from
// the last, each step's as the backward driver adds them (b in order), then
// the blocks' in order. Nothing depends on the threads.
#pragma once

#include "nn/neuron_kernels.hpp"
#include "nn/neuron_problem.hpp"

namespace snn {
namespace nn {

struct RecurrentLayer {
    LifReset reset;
    const float *beta;         // (D,), contiguous, each in [0, 1]
    const float *threshold;    // (D,), contiguous, finite
    const float *weight_rows;  // (D, D) row-major: row k is column k of W, the weights leaving neuron k
    const float *weight;       // (D, D) row-major: W as torch stores it (the backward's product)
    const float *bias;         // (D,), or null for none
};

struct RecurrentForwardArrays {
    ReadArray3 currents;   // (B, T, D), any strides
    ReadArray2 spikes0;    // (B, D): the spikes before the first step, 0s and 1s
    ReadArray2 membrane0;  // (B, D)
    WriteArray3 spikes;    // (B, T, D), each row's floats contiguous
    WriteArray3 membranes; // (B, T, D), the same
};

struct RecurrentBackwardArrays {
    ReadArray3 grad_spikes;     // (B, T, D), or data == nullptr for none
    ReadArray3 grad_membranes;  // (B, T, D), or none; each row's floats contiguous when given
    ReadArray3 spikes;          // the forward's, each row's floats contiguous
    ReadArray3 membranes;
    ReadArray2 spikes0;
    ReadArray2 membrane0;
    WriteArray3 grad_currents;  // (B, T, D), each row's floats contiguous
    float *grad_spikes0;        // (B, D), row-major
    float *grad_membrane0;      // (B, D), row-major
    float *grad_weight_rows;    // (D, D), row k: dL/d(column k of W)
    double *sums;               // (3, D): dL/db, dL/dbeta, dL/dthreshold
};

// Each returns false, its results unspecified, where spikes0 is not all 0s
// and 1s; throws std::bad_alloc before any work if its memory cannot be had.
bool recurrent_forward(const NeuronKernel &kernel, const RecurrentLayer &layer, const PassShape &shape,
                       const RecurrentForwardArrays &arrays);
bool recurrent_backward(const NeuronKernel &kernel, const RecurrentLayer &layer, const SurrogateSettings &surrogate,
                        const PassShape &shape, const RecurrentBackwardArrays &arrays);

} // namespace nn
} // namespace snn
