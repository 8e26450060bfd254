// Float32 terms added into float64 sums, one addition per term and lane, the
// sum before the term (ordered_arithmetic.hpp): a vector of terms gives the
// same bits as its lanes added one at a time.
#pragma once

#include <cstring>

#include "scan/ordered_arithmetic.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX__)
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace snn {
namespace nn {
namespace {

inline void add_terms(double *sums, float term) {
    sums[0] = scan::ordered_add(sums[0], static_cast<double>(term));
}

#if defined(__SSE2__) && defined(__GNUC__)
// Adds the four lanes of `terms` to sums[0..3].
inline void add_terms(double *sums, __m128 terms) {
    const __m128d low = _mm_cvtps_pd(terms);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(terms, terms));
    __m128d first = _mm_loadu_pd(sums);
    __m128d second = _mm_loadu_pd(sums + 2);
#if defined(__AVX__)
    __asm__("vaddpd %2, %1, %0" : "=x"(first) : "x"(first), "x"(low));
    __asm__("vaddpd %2, %1, %0" : "=x"(second) : "x"(second), "x"(high));
#else
    __asm__("addpd %1, %0" : "+x"(first) : "x"(low));
    __asm__("addpd %1, %0" : "+x"(second) : "x"(high));
#endif
    _mm_storeu_pd(sums, first);
    _mm_storeu_pd(sums + 2, second);
}
#endif

#if defined(__AVX__) && defined(__GNUC__)
// Adds the eight lanes of `terms` to sums[0..7].
inline void add_terms(double *sums, __m256 terms) {
    const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(terms));
    const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(terms, 1));
    __m256d first = _mm256_loadu_pd(sums);
    __m256d second = _mm256_loadu_pd(sums + 4);
    __asm__("vaddpd %2, %1, %0" : "=x"(first) : "x"(first), "x"(low));
    __asm__("vaddpd %2, %1, %0" : "=x"(second) : "x"(second), "x"(high));
    _mm256_storeu_pd(sums, first);
    _mm256_storeu_pd(sums + 4, second);
}
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
// NEON: lane by lane.
inline void add_terms(double *sums, float32x4_t terms) {
    float lanes[4];
    std::memcpy(lanes, &terms, sizeof lanes);
    for (int k = 0; k < 4; ++k) {
        add_terms(sums + k, lanes[k]);
    }
}
#endif

} // namespace
} // namespace nn
} // namespace snn
