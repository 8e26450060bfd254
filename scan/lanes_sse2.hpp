// Four float lanes on SSE2, which every x86-64 CPU has.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "scan/float_load.hpp"

namespace snn {
namespace scan {
namespace {

struct Sse2Lanes {
    using vec = __m128;
    using single_feature_lanes = Sse2Lanes;
    static constexpr int width = 4;

    static vec load(const float *p) { return _mm_loadu_ps(p); }
    static vec load(const char *p) { return _mm_loadu_ps(reinterpret_cast<const float *>(p)); }
    static void store(float *p, vec v) { _mm_storeu_ps(p, v); }
    // Requires p to be 16-byte aligned.
    static void stream(float *p, vec v) { _mm_stream_ps(p, v); }
    static void fence() { _mm_sfence(); }
    static vec splat(float x) { return _mm_set1_ps(x); }
    static vec mul(vec a, vec b) { return _mm_mul_ps(a, b); }
    static vec add(vec a, vec b) { return _mm_add_ps(a, b); }
    static vec sub(vec a, vec b) { return _mm_sub_ps(a, b); }
    static vec gather(const char *p, std::int64_t stride) {
        return _mm_setr_ps(load_float(p), load_float(p + stride), load_float(p + 2 * stride),
                           load_float(p + 3 * stride));
    }
    static constexpr bool has_row_pairs = false;
    static void transpose(vec (&rows)[width]) {
        _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]);
    }
};

} // namespace
} // namespace scan
} // namespace snn
