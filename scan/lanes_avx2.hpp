// Eight float lanes on AVX2. Only plain multiplies and adds are used: this
// translation unit is built without FMA so no contraction can be emitted.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "scan/float_load.hpp"
#include "scan/lanes_sse2.hpp"

namespace snn {
namespace scan {
namespace {

struct Avx2Lanes {
    using vec = __m256;
    static constexpr int width = 8;
    // Chains of a single feature go four at a time: eight would be 24 memory
    // streams, more than the prefetchers follow, and the wider transposes
    // cost more than they save.
    using single_feature_lanes = Sse2Lanes;

    static vec load(const float *p) { return _mm256_loadu_ps(p); }
    static vec load(const char *p) { return _mm256_loadu_ps(reinterpret_cast<const float *>(p)); }
    static void store(float *p, vec v) { _mm256_storeu_ps(p, v); }
    // Two 16-byte streaming stores: NumPy guarantees 16-byte alignment, not 32.
    static void stream(float *p, vec v) {
        _mm_stream_ps(p, _mm256_castps256_ps128(v));
        _mm_stream_ps(p + 4, _mm256_extractf128_ps(v, 1));
    }
    static void fence() { _mm_sfence(); }
    static vec splat(float x) { return _mm256_set1_ps(x); }
    static vec mul(vec a, vec b) { return _mm256_mul_ps(a, b); }
    static vec add(vec a, vec b) { return _mm256_add_ps(a, b); }
    static vec sub(vec a, vec b) { return _mm256_sub_ps(a, b); }
    static vec gather(const char *p, std::int64_t stride) {
        return _mm256_setr_ps(load_float(p), load_float(p + stride), load_float(p + 2 * stride),
                              load_float(p + 3 * stride), load_float(p + 4 * stride),
                              load_float(p + 5 * stride), load_float(p + 6 * stride),
                              load_float(p + 7 * stride));
    }
    // Four features of two batch rows in one vector.
    static constexpr bool has_row_pairs = true;
    static vec load_pair(const char *first, const char *second) {
        return _mm256_insertf128_ps(
            _mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float *>(first))),
            _mm_loadu_ps(reinterpret_cast<const float *>(second)), 1);
    }
    static void store_pair(float *first, float *second, vec v) {
        _mm_storeu_ps(first, _mm256_castps256_ps128(v));
        _mm_storeu_ps(second, _mm256_extractf128_ps(v, 1));
    }

    static void transpose(vec (&r)[width]) {
        const vec t0 = _mm256_unpacklo_ps(r[0], r[1]);
        const vec t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const vec t2 = _mm256_unpacklo_ps(r[2], r[3]);
        const vec t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const vec t4 = _mm256_unpacklo_ps(r[4], r[5]);
        const vec t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const vec t6 = _mm256_unpacklo_ps(r[6], r[7]);
        const vec t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const vec s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const vec s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const vec s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const vec s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const vec s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const vec s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const vec s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const vec s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
        r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
        r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
        r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
        r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
        r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
        r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
        r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
    }
};

} // namespace
} // namespace scan
} // namespace snn
