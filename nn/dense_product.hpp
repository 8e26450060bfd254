// The dense product that carries a gradient back through a weight matrix:
// Y = A + G W for a recurrent layer's feedback, whose gradient every neuron
// receives (the spikes' 0/1 sparsity gives nothing here).
//
// With G the (R, N) gradients (rows any byte stride apart, each row's floats
// contiguous), W the (N, K) weights (row-major, contiguous: torch's Linear
// weight as it is stored, row n the weights into output n) and A an optional
// (R, K) addend (same row layout as G):
//
//   Y[r, k] = A[r, k] + (((G[r, 0]*W[0, k] + G[r, 1]*W[1, k]) + G[r, 2]*W[2, k]) + ...)
//
// n ascending, each product and each addition one float32 operation, never
// fused; without an addend Y[r, k] is the sum alone. So each result is the
// same on every kernel and thread count (threads split the rows), within
// float32 rounding of any other order of the same sum.
#pragma once

#include "nn/neuron_problem.hpp"

namespace snn {
namespace nn {

struct DenseProductProblem {
    Index rows;     // R
    Index inner;    // N
    Index outputs;  // K
    ReadArray2 grads;     // (R, N), each row's floats contiguous
    const float *weights; // (N, K), row-major, contiguous
    ReadArray2 addend;    // (R, K), each row's floats contiguous; data == nullptr: none
    float *out;           // (R, K), rows out_stride floats apart, contiguous within
    Index out_stride;
    int threads;          // at least 1; the bits do not depend on it
};

void dense_product(const DenseProductProblem &problem);

} // namespace nn
} // namespace snn
