// The lanes the training kernels run on: the scan's baseline ones, SSE2 on
// x86-64 and NEON on AArch64, or the portable lane where there is neither
// or the build asks for it alone (QUORVEL_PORTABLE_KERNEL). Every CPU of
// the architecture has them, so the training kernels need no CPU check.
#pragma once

#include <cmath>

#include "scan/lanes_portable.hpp"

#if (defined(__x86_64__) || defined(_M_X64)) && !defined(QUORVEL_PORTABLE_KERNEL)
#include "scan/lanes_sse2.hpp"
#define QUORVEL_NN_LANES Sse2Lanes
#elif defined(__aarch64__) && !defined(QUORVEL_PORTABLE_KERNEL)
#include "scan/lanes_neon.hpp"
#define QUORVEL_NN_LANES NeonLanes
#else
#define QUORVEL_NN_LANES PortableLanes
#endif

namespace snn {
namespace nn {
namespace {

using VectorLanes = scan::QUORVEL_NN_LANES;
using scan::PortableLanes;

// Per lane: heaviside(v) is 1.0f where v > 0, at_least(a, b) 1.0f where a >= b, 0.0f elsewhere
// (NaN included); divide(a, b) is a / b, one IEEE division; magnitude(v) is |v|, the sign bit
// cleared (NaN stays NaN).
inline float heaviside(float v) { return static_cast<float>(v > 0.0f); }
inline float at_least(float a, float b) { return static_cast<float>(a >= b); }
inline float divide(float a, float b) { return a / b; }
inline float magnitude(float v) { return std::fabs(v); }
// store_bytes(p, v) stores a lane or a vector at any byte address (arrays need not be aligned to a
// float); loads from any address are the lanes' own load(const char *).
inline void store_bytes(char *p, float v) { scan::store_float(p, v); }
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(QUORVEL_PORTABLE_KERNEL)
inline __m128 heaviside(__m128 v) { return _mm_and_ps(_mm_cmpgt_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }
inline __m128 at_least(__m128 a, __m128 b) { return _mm_and_ps(_mm_cmpge_ps(a, b), _mm_set1_ps(1.0f)); }
inline __m128 divide(__m128 a, __m128 b) { return _mm_div_ps(a, b); }
inline __m128 magnitude(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
inline void store_bytes(char *p, __m128 v) { _mm_storeu_ps(reinterpret_cast<float *>(p), v); }
#elif defined(__aarch64__) && !defined(QUORVEL_PORTABLE_KERNEL)
inline float32x4_t ones_where(uint32x4_t mask) {
    return vreinterpretq_f32_u32(vandq_u32(mask, vreinterpretq_u32_f32(vdupq_n_f32(1.0f))));
}
inline float32x4_t heaviside(float32x4_t v) { return ones_where(vcgtq_f32(v, vdupq_n_f32(0.0f))); }
inline float32x4_t at_least(float32x4_t a, float32x4_t b) { return ones_where(vcgeq_f32(a, b)); }
inline float32x4_t divide(float32x4_t a, float32x4_t b) { return vdivq_f32(a, b); }
inline float32x4_t magnitude(float32x4_t v) { return vabsq_f32(v); }
inline void store_bytes(char *p, float32x4_t v) { scan::neon_store(p, v); }
#endif

} // namespace
} // namespace nn
} // namespace snn

#undef QUORVEL_NN_LANES
