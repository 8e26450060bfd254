// The lanes a training kernel runs on, chosen by the kernel it is compiled
// for (scan/kernel/kernel_lanes.hpp: QUORVEL_KERNEL_AVX2, _SSE2, _NEON or
// _PORTABLE, each with its instruction set's flags), and the operations
// beyond the scan's lane interface that the neuron steps and surrogates use.
//
// Per lane, on every lane type (the one-lane portable lane included, which
// the vector code's tails run on, so that a feature's bits never depend on
// where it falls in a row):
//
//   heaviside(v)           1.0f where v > 0, else 0.0f (NaN included)
//   at_least(a, b)         1.0f where a >= b, else 0.0f
//   divide(a, b)           a / b, one IEEE division
//   magnitude(v)           |v|, the sign bit cleared (NaN stays NaN)
//   store_bytes(p, v)      store at any byte address
//   less(a, b)             a mask, set where a < b (false for NaN)
//   unordered(a)           a mask, set where a is NaN
//   blend(mask, a, b)      a where the mask is set, else b
//   add_exponent(p, k)     p * 2^k for integral k in float form, by adding k to p's
//                          exponent bits; p and the result must be normal numbers
//   equal_bits(v, x)       bit i set where lane i equals x (never for NaN)
//
// Everything here has internal linkage, so each kernel's objects keep their
// own copies, compiled for their own instruction set.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "scan/kernel/kernel_lanes.hpp"
#include "scan/lanes_portable.hpp"

namespace snn {
namespace nn {
namespace {

using VectorLanes = scan::QUORVEL_KERNEL::Lanes;
using scan::PortableLanes;

inline float heaviside(float v) { return static_cast<float>(v > 0.0f); }
inline float at_least(float a, float b) { return static_cast<float>(a >= b); }
inline float divide(float a, float b) { return a / b; }
inline float magnitude(float v) { return std::fabs(v); }
inline void store_bytes(char *p, float v) { scan::store_float(p, v); }
inline bool less(float a, float b) { return a < b; }
inline bool unordered(float a) { return std::isnan(a); }
inline float blend(bool mask, float a, float b) { return mask ? a : b; }
inline std::uint32_t equal_bits(float v, float x) { return v == x ? 1u : 0u; }
inline float add_exponent(float p, float k) {
    if (std::isnan(k)) {
        return p;
    }
    std::int32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits += static_cast<std::int32_t>(k) * (1 << 23);
    std::memcpy(&p, &bits, sizeof p);
    return p;
}

#if defined(__SSE2__) && (defined(QUORVEL_KERNEL_SSE2) || defined(QUORVEL_KERNEL_AVX2))
inline __m128 heaviside(__m128 v) { return _mm_and_ps(_mm_cmpgt_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }
inline __m128 at_least(__m128 a, __m128 b) { return _mm_and_ps(_mm_cmpge_ps(a, b), _mm_set1_ps(1.0f)); }
inline __m128 divide(__m128 a, __m128 b) { return _mm_div_ps(a, b); }
inline __m128 magnitude(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
inline void store_bytes(char *p, __m128 v) { _mm_storeu_ps(reinterpret_cast<float *>(p), v); }
inline __m128 less(__m128 a, __m128 b) { return _mm_cmplt_ps(a, b); }
inline __m128 unordered(__m128 a) { return _mm_cmpunord_ps(a, a); }
inline __m128 blend(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
inline std::uint32_t equal_bits(__m128 v, float x) {
    return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpeq_ps(v, _mm_set1_ps(x))));
}
inline __m128 add_exponent(__m128 p, __m128 k) {
    return _mm_castsi128_ps(_mm_add_epi32(_mm_castps_si128(p), _mm_slli_epi32(_mm_cvtps_epi32(k), 23)));
}
#endif

#if defined(QUORVEL_KERNEL_AVX2)
inline __m256 heaviside(__m256 v) {
    return _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ), _mm256_set1_ps(1.0f));
}
inline __m256 at_least(__m256 a, __m256 b) { return _mm256_and_ps(_mm256_cmp_ps(a, b, _CMP_GE_OQ), _mm256_set1_ps(1.0f)); }
inline __m256 divide(__m256 a, __m256 b) { return _mm256_div_ps(a, b); }
inline __m256 magnitude(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
inline void store_bytes(char *p, __m256 v) { _mm256_storeu_ps(reinterpret_cast<float *>(p), v); }
inline __m256 less(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
inline __m256 unordered(__m256 a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
inline __m256 blend(__m256 mask, __m256 a, __m256 b) { return _mm256_blendv_ps(b, a, mask); }
inline std::uint32_t equal_bits(__m256 v, float x) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_set1_ps(x), _CMP_EQ_OQ)));
}
inline __m256 add_exponent(__m256 p, __m256 k) {
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(_mm256_cvtps_epi32(k), 23)));
}
#endif

#if defined(QUORVEL_KERNEL_NEON)
inline float32x4_t ones_where(uint32x4_t mask) {
    return vreinterpretq_f32_u32(vandq_u32(mask, vreinterpretq_u32_f32(vdupq_n_f32(1.0f))));
}
inline float32x4_t heaviside(float32x4_t v) { return ones_where(vcgtq_f32(v, vdupq_n_f32(0.0f))); }
inline float32x4_t at_least(float32x4_t a, float32x4_t b) { return ones_where(vcgeq_f32(a, b)); }
inline float32x4_t divide(float32x4_t a, float32x4_t b) { return vdivq_f32(a, b); }
inline float32x4_t magnitude(float32x4_t v) { return vabsq_f32(v); }
inline void store_bytes(char *p, float32x4_t v) { scan::neon_store(p, v); }
inline uint32x4_t less(float32x4_t a, float32x4_t b) { return vcltq_f32(a, b); }
inline uint32x4_t unordered(float32x4_t a) { return vmvnq_u32(vceqq_f32(a, a)); }
inline float32x4_t blend(uint32x4_t mask, float32x4_t a, float32x4_t b) { return vbslq_f32(mask, a, b); }
inline std::uint32_t equal_bits(float32x4_t v, float x) {
    const std::uint32_t weights[4] = {1u, 2u, 4u, 8u};
    return vaddvq_u32(vandq_u32(vceqq_f32(v, vdupq_n_f32(x)), vld1q_u32(weights)));
}
inline float32x4_t add_exponent(float32x4_t p, float32x4_t k) {
    return vreinterpretq_f32_s32(vaddq_s32(vreinterpretq_s32_f32(p), vshlq_n_s32(vcvtnq_s32_f32(k), 23)));
}
#endif

} // namespace
} // namespace nn
} // namespace snn
