// Four float lanes on AArch64's Advanced SIMD (NEON), which every AArch64
// CPU has. Only plain multiplies and adds are used, pinned in operand order
// (ordered_arithmetic.hpp); the fused intrinsics (vfmaq_f32 and kin) never
// appear, and the build passes -ffp-contract=off so that the compiler fuses
// nothing either.
//
// Loads and stores go through memcpy: NumPy arrays need not be aligned even
// to a float, and a misaligned float pointer is undefined behaviour in C++
// even where the hardware would load from it. The copies compile to single
// unaligned vector loads and stores.
#pragma once

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

#include "scan/float_load.hpp"
#include "scan/force_inline.hpp"
#include "scan/lanes_transposed_quads.hpp"
#include "scan/lanes_vector_pair.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace scan {
namespace {

QUORVEL_FORCE_INLINE float32x4_t neon_load(const void *p) {
    float32x4_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QUORVEL_FORCE_INLINE void neon_store(void *p, float32x4_t v) { std::memcpy(p, &v, sizeof v); }

struct NeonLanes : TransposedQuads<NeonLanes> {
    using vec = float32x4_t;
    // Single features go two vectors of chains at a time, whose updates
    // overlap each other's latency, as on SSE2.
    static constexpr int single_feature_groups = 2;
    static constexpr int width = 4;

    static vec load(const float *p) { return neon_load(p); }
    static vec load(const char *p) { return neon_load(p); }
    static void store(float *p, vec v) { neon_store(p, v); }
    // No streaming stores: AArch64's non-temporal pair stores are a hint
    // that cores treat differently, and the plan streams nothing here.
    static constexpr bool streams = false;
    static vec splat(float x) { return vdupq_n_f32(x); }
    static vec mul(vec a, vec b) { return ordered_mul(a, b); }
    static vec add(vec a, vec b) { return ordered_add(a, b); }
    static vec sub(vec a, vec b) { return vsubq_f32(a, b); }
    static vec gather(const char *p, std::int64_t stride) {
        const float lanes[4] = {load_float(p), load_float(p + stride), load_float(p + 2 * stride),
                                load_float(p + 3 * stride)};
        return vld1q_f32(lanes);
    }
    // Four features of two batch rows, one vector per row.
    using row_pair_lanes = VectorPairLanes<NeonLanes>;
    using half_lanes = void;
    // As on SSE2, two features of two rows a vector would not pay for
    // their transposes.
    static constexpr bool transposes_feature_pairs = false;
    // A 4x4 transpose: pairs of rows interleaved, then their halves joined.
    QUORVEL_FORCE_INLINE static void transpose(vec (&rows)[width]) {
        const float32x4x2_t low = vtrnq_f32(rows[0], rows[1]);
        const float32x4x2_t high = vtrnq_f32(rows[2], rows[3]);
        rows[0] = vcombine_f32(vget_low_f32(low.val[0]), vget_low_f32(high.val[0]));
        rows[1] = vcombine_f32(vget_low_f32(low.val[1]), vget_low_f32(high.val[1]));
        rows[2] = vcombine_f32(vget_high_f32(low.val[0]), vget_high_f32(high.val[0]));
        rows[3] = vcombine_f32(vget_high_f32(low.val[1]), vget_high_f32(high.val[1]));
    }
};

} // namespace
} // namespace scan
} // namespace snn
