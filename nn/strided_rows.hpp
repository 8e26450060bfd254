// One (b, t) row of D floats of a strided (B, T, D) array, as the training
// kernels compute on it: a row whose features are contiguous is read and
// written in place, at its own byte address (the arrays need not be aligned
// to a float); any other row (strided features, as in a transposed view)
// goes through D contiguous floats of scratch. Every layout thus runs the
// same vector code, and contiguous rows are not copied.
#pragma once

#include <cstdint>

#include "nn/lif_forward.hpp"
#include "scan/float_load.hpp"
#include "scan/gated_scan.hpp"

namespace snn {
namespace nn {
namespace {

constexpr std::int64_t float_size = static_cast<std::int64_t>(sizeof(float));

// The row to read: the array's own bytes, or `scratch` filled from them.
inline const char *readable_row(const scan::StridedArray3 &array, std::int64_t b, std::int64_t t,
                                std::int64_t features, float *scratch) {
    const char *first = array.data + b * array.strides[0] + t * array.strides[1];
    if (array.strides[2] == float_size) {
        return first;
    }
    for (std::int64_t d = 0; d < features; ++d) {
        scratch[d] = scan::load_float(first + d * array.strides[2]);
    }
    return reinterpret_cast<const char *>(scratch);
}

// Row b of a strided (B, D) array (the membranes before the first step),
// copied into D contiguous floats.
inline void read_state_row(const scan::StridedArray2 &array, std::int64_t b, std::int64_t features, float *row) {
    for (std::int64_t d = 0; d < features; ++d) {
        row[d] = scan::load_float(array.data + b * array.strides[0] + d * array.strides[1]);
    }
}

// Where to write the row: the array's own bytes, or `scratch`, which
// `publish_row` then copies out.
inline char *writable_row(const WriteArray3 &array, std::int64_t b, std::int64_t t, float *scratch) {
    if (array.strides[2] == float_size) {
        return array.data + b * array.strides[0] + t * array.strides[1];
    }
    return reinterpret_cast<char *>(scratch);
}

inline void publish_row(const WriteArray3 &array, std::int64_t b, std::int64_t t, std::int64_t features,
                        const float *scratch) {
    if (array.strides[2] == float_size) {
        return;
    }
    char *first = array.data + b * array.strides[0] + t * array.strides[1];
    for (std::int64_t d = 0; d < features; ++d) {
        scan::store_float(first + d * array.strides[2], scratch[d]);
    }
}

} // namespace
} // namespace nn
} // namespace snn
