// A segment of neurons [d0, d0 + n) of one (b, t) row of a strided (B, T, D)
// array, as the drivers compute on it: where the features are contiguous the
// segment is read and written in place, at its own byte address (arrays need
// not be aligned to a float); any other (strided features, as in a
// transposed view) goes through n contiguous floats of scratch. Every layout
// thus runs the same vector code, and contiguous rows are not copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nn/neuron_problem.hpp"
#include "scan/float_load.hpp"

namespace snn {
namespace nn {
namespace {

constexpr Index float_size = static_cast<Index>(sizeof(float));

// The segment's first element: in the array itself, or in `scratch` filled from it.
inline const char *readable_segment(const ReadArray3 &array, Index b, Index t, Index d0, Index n, float *scratch) {
    const char *first = array.data + b * array.strides[0] + t * array.strides[1] + d0 * array.strides[2];
    if (array.strides[2] == float_size) {
        return first;
    }
    for (Index i = 0; i < n; ++i) {
        scratch[i] = scan::load_float(first + i * array.strides[2]);
    }
    return reinterpret_cast<const char *>(scratch);
}

// Elements [d0, d0 + n) of row b of a (B, D) array, copied into n contiguous floats.
inline void read_state_segment(const ReadArray2 &array, Index b, Index d0, Index n, float *out) {
    const char *first = array.data + b * array.strides[0] + d0 * array.strides[1];
    // The two layouts of nearly every call, as block copies: a one-step pass copies as many
    // floats here as it computes.
    if (array.strides[1] == float_size) {
        std::memcpy(out, first, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    if (array.strides[1] == 0) {
        std::fill_n(out, n, scan::load_float(first));
        return;
    }
    for (Index i = 0; i < n; ++i) {
        out[i] = scan::load_float(first + i * array.strides[1]);
    }
}

// Where to write the segment: the array's own bytes, or `scratch`, which
// `publish_segment` then copies out.
inline char *writable_segment(const WriteArray3 &array, Index b, Index t, Index d0, float *scratch) {
    if (array.strides[2] == float_size) {
        return array.data + b * array.strides[0] + t * array.strides[1] + d0 * float_size;
    }
    return reinterpret_cast<char *>(scratch);
}

inline void publish_segment(const WriteArray3 &array, Index b, Index t, Index d0, Index n, const float *scratch) {
    if (array.strides[2] == float_size) {
        return;
    }
    char *first = array.data + b * array.strides[0] + t * array.strides[1] + d0 * array.strides[2];
    for (Index i = 0; i < n; ++i) {
        scan::store_float(first + i * array.strides[2], scratch[i]);
    }
}

} // namespace
} // namespace nn
} // namespace snn
