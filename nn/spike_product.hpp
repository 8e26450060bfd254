// Products with a matrix of spikes, 0.0f or 1.0f, as sums of the weight rows
// the ones select: what a linear layer fed by spikes and a recurrent layer's
// feedback compute, without the multiplications by zero that a dense product
// spends most of its time on.
//
// With S the (R, K) spikes, W the (K, N) weights (row k: the weights leaving
// input k, that is column k of torch's (N, K) Linear weight) and c the (N,)
// bias or zeros:
//
//   spike_product:          Y[r, :] = c + W[k1, :] + W[k2, :] + ...  for the
//                           k with S[r, k] = 1, in ascending k, each addition
//                           one float32 operation (c first, then the rows);
//                           with an addend X, Y[r, :] = X[r, :] + (that sum).
//   spike_weight_gradient:  dW[k, :] = G[r1, :] + G[r2, :] + ...  for the r
//                           with S[r, k] = 1, in ascending r, from -0.0, or
//                           from the dW it is handed (`accumulate`), so that
//                           rows given in several calls sum as one.
//
// So each result is a fixed sequence of float32 additions, the same on every
// kernel and thread count, within float32 rounding of the dense product (it
// adds the same terms; a dense product adds the zeros too, in its own order).
// A spike that is neither 0 nor 1 (nor -0.0) makes the pass report it and
// leave its results unspecified: the caller then takes the dense product.
#pragma once

#include <cstdint>

#include "nn/neuron_problem.hpp"

namespace snn {
namespace nn {

struct SpikeProductProblem {
    Index rows;     // R
    Index inputs;   // K
    Index outputs;  // N
    ReadArray2 spikes;       // (R, K), any byte strides
    const float *weights;    // (K, N), row-major, contiguous
    const float *bias;       // (N,), or null for zeros
    float *out;              // (R, N), row-major, contiguous
    int threads;             // at least 1; the bits do not depend on it
    ReadArray2 addend;       // (R, N), each row's floats contiguous; data == nullptr: none
};

struct SpikeGradientProblem {
    Index rows;     // R
    Index inputs;   // K
    Index outputs;  // N
    ReadArray2 spikes;       // (R, K), any byte strides
    ReadArray2 grad_out;     // (R, N), rows any byte stride apart, each row's floats contiguous
    float *grad_weights;     // (K, N), row-major, contiguous
    int threads;
    bool accumulate;         // add to grad_weights as it is, instead of starting from -0.0
};

// Each returns false, its results unspecified, where a spike is neither 0 nor 1.
bool spike_product(const SpikeProductProblem &problem);
// spike_product's results, bit for bit, from `weights` in torch's (N, K) layout (row n: the
// weights reaching output n; `inputs` apart), no transposed copy made: each output's weights are
// read once for all the rows, the selected ones one at a time. Faster than transposing W for
// spike_product where the rows hold few ones in all (nn/README.md); its additions are single
// floats on every kernel.
// Sets *weights_finite to whether every weight is finite (read as it passes: a caller that needs
// a dense product's NaNs then takes one).
bool spike_product_gathered(const SpikeProductProblem &problem, bool *weights_finite);
bool spike_weight_gradient(const SpikeGradientProblem &problem);

} // namespace nn
} // namespace snn
