// Passes over a float matrix that do no arithmetic: its transpose and whether
// every element is finite, in one pass; how many elements are not zero. SpikeLinear sums rows of W^T, while torch keeps W as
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
// How many of the (rows, columns) floats at data + r*row_stride + c*column_stride (bytes) are
// neither +0.0 nor -0.0, on the calling thread: the density SpikeLinear chooses its route by,
// counted without a torch operation (whose threads, woken for it, then spin on the cores the
// pool's threads need).
std::int64_t count_nonzero(const char *data, std::int64_t rows, std::int64_t columns, std::int64_t row_stride,
                           std::int64_t column_stride);

} // namespace nn
} // namespace snn
