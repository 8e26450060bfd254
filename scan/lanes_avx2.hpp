// Eight float lanes on AVX2. Only plain multiplies and adds are used: this
// translation unit is built without FMA so no contraction can be emitted.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "scan/float_load.hpp"
#include "scan/force_inline.hpp"
#include "scan/lanes_sse2.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace scan {
namespace {

struct Avx2Lanes {
    using vec = __m256;
    static constexpr int width = 8;
    // Single features go one vector of eight chains at a time: the
    // transposes, not each step's wait on the one before, set the pace
    // here, and a second vector would only add memory streams.
    static constexpr int single_feature_groups = 1;

    static vec load(const float *p) { return _mm256_loadu_ps(p); }
    static vec load(const char *p) { return _mm256_loadu_ps(reinterpret_cast<const float *>(p)); }
    static void store(float *p, vec v) { _mm256_storeu_ps(p, v); }
    static void fence() { _mm_sfence(); }
    static constexpr bool streams = true;
    static vec splat(float x) { return _mm256_set1_ps(x); }
    static vec mul(vec a, vec b) { return ordered_mul(a, b); }
    static vec add(vec a, vec b) { return ordered_add(a, b); }
    static vec sub(vec a, vec b) { return _mm256_sub_ps(a, b); }
    static vec gather(const char *p, std::int64_t stride) {
        return _mm256_setr_ps(load_float(p), load_float(p + stride), load_float(p + 2 * stride),
                              load_float(p + 3 * stride), load_float(p + 4 * stride),
                              load_float(p + 5 * stride), load_float(p + 6 * stride),
                              load_float(p + 7 * stride));
    }
    // Four features of two batch rows in one vector.
    using row_pair_lanes = Avx2Lanes;
    // For rows narrower than one vector.
    using half_lanes = Sse2Lanes;
    QUORVEL_FORCE_INLINE static vec load_pair(const char *first, const char *second) {
        return _mm256_insertf128_ps(
            _mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float *>(first))),
            _mm_loadu_ps(reinterpret_cast<const float *>(second)), 1);
    }
    QUORVEL_FORCE_INLINE static void store_pair(float *first, float *second, vec v) {
        _mm_storeu_ps(first, _mm256_castps256_ps128(v));
        _mm_storeu_ps(second, _mm256_extractf128_ps(v, 1));
    }

    // Four steps of eight chains `stride` bytes apart: steps[j] holds step
    // j of every chain. Chains k and k+4 share a register, one per 128-bit
    // half, so the transpose never crosses the halves.
    QUORVEL_FORCE_INLINE static void load_quad(const char *first, std::int64_t stride, vec (&steps)[4]) {
        vec rows[4];
        for (int k = 0; k < 4; ++k) {
            rows[k] = load_pair(first + k * stride, first + (k + 4) * stride);
        }
        transpose_halves(rows, steps);
    }
    QUORVEL_FORCE_INLINE static void store_quad(char *first, std::int64_t stride, vec (&steps)[4]) {
        vec rows[4];
        transpose_halves(steps, rows);
        for (int k = 0; k < 4; ++k) {
            store_pair(reinterpret_cast<float *>(first + k * stride),
                       reinterpret_cast<float *>(first + (k + 4) * stride), rows[k]);
        }
    }
    // Quads of consecutive steps, streamed one chain's whole run at a time;
    // the destination must be 16-byte aligned.
    template <int Quads>
    QUORVEL_FORCE_INLINE static void stream_lines(char *first, std::int64_t stride, vec (&quads)[Quads][4]) {
        vec rows[Quads][4];
        for (int q = 0; q < Quads; ++q) {
            transpose_halves(quads[q], rows[q]);
        }
        for (int k = 0; k < 8; ++k) {
            float *destination = reinterpret_cast<float *>(first + k * stride);
            for (int q = 0; q < Quads; ++q) {
                const vec row = rows[q][k % 4];
                _mm_stream_ps(destination + 4 * q,
                              k < 4 ? _mm256_castps256_ps128(row) : _mm256_extractf128_ps(row, 1));
            }
        }
    }
    // A 4x4 transpose within each 128-bit half; it is its own inverse.
    QUORVEL_FORCE_INLINE static void transpose_halves(const vec (&in)[4], vec (&out)[4]) {
        const vec t0 = _mm256_unpacklo_ps(in[0], in[1]);
        const vec t1 = _mm256_unpackhi_ps(in[0], in[1]);
        const vec t2 = _mm256_unpacklo_ps(in[2], in[3]);
        const vec t3 = _mm256_unpackhi_ps(in[2], in[3]);
        out[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        out[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        out[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        out[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }

    // Two features of four batch rows, a square of four steps at a time.
    static constexpr bool transposes_feature_pairs = true;
    // Four rows of four 8-byte pairs: pair j of row k goes to pair k of row j.
    QUORVEL_FORCE_INLINE static void transpose_pairs(vec (&rows)[4]) {
        const __m256d r0 = _mm256_castps_pd(rows[0]);
        const __m256d r1 = _mm256_castps_pd(rows[1]);
        const __m256d r2 = _mm256_castps_pd(rows[2]);
        const __m256d r3 = _mm256_castps_pd(rows[3]);
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
        const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
        const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
        rows[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
        rows[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
        rows[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
        rows[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
    }

    // An 8x8 transpose: 4x4 squares within the halves, then the halves swapped.
    QUORVEL_FORCE_INLINE static void transpose(vec (&r)[width]) {
        vec low[4];
        vec high[4];
        transpose_halves({r[0], r[1], r[2], r[3]}, low);
        transpose_halves({r[4], r[5], r[6], r[7]}, high);
        for (int j = 0; j < 4; ++j) {
            r[j] = _mm256_permute2f128_ps(low[j], high[j], 0x20);
            r[j + 4] = _mm256_permute2f128_ps(low[j], high[j], 0x31);
        }
    }
};

} // namespace
} // namespace scan
} // namespace snn
