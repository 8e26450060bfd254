// The transpose of a float matrix, and whether every element is finite, in
// one pass over it. SpikeLinear sums rows of W^T, while torch keeps W as
// (out, in): the transpose is made at every call, so it must cost a fraction
// of the product it serves. Tiles of 32 x 32 keep both the rows read and the
// rows written in the cache (a plain loop over one of them misses on every
// element of the other). No arithmetic: the bits do not depend on the threads.
#pragma once

#include <cstdint>

namespace snn {
namespace nn {

// Writes the (columns, rows) transpose of the row-major (rows, columns) matrix
// `in` to `out` (row-major, or nothing when out is null) and returns whether
// every element of `in` is finite. Splits the columns among `threads`.
bool transpose_finite(const float *in, std::int64_t rows, std::int64_t columns, float *out, int threads);
// Whether `count` contiguous floats are all finite, on the calling thread.
bool all_finite(const float *values, std::int64_t count);

} // namespace nn
} // namespace snn
