// Multiplications and additions whose operands stay in the order written.
//
// When both operands of an x86 multiply or add are NaNs, the result is the
// first source operand's NaN (made quiet). Compilers treat both operations as
// commutative and swap their operands wherever register allocation prefers,
// so without this the sign and payload of a NaN result would depend on which
// path, and which inlining of it, computed the step. On x86 these functions
// pin the order with an instruction written out in inline assembly (VEX forms
// where the translation unit is built for AVX, so that no legacy SSE
// instruction meets 256-bit code); the compiler still allocates registers and
// schedules them. Subtraction is not commutative and needs no such care.
//
// AArch64 picks the first source's NaN too, but lets a signalling NaN win
// over a quiet one wherever it stands; its operands are pinned the same way,
// for single floats and NEON vectors. Elsewhere these are the plain
// operators, and the NaN a result carries is not pinned.
#pragma once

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
namespace scan {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#if defined(__AVX__)
#define QUORVEL_ORDERED(instruction, first, second, result)                                       \
    __asm__("v" instruction " %2, %1, %0" : "=x"(result) : "x"(first), "xm"(second))
#else
// Legacy SSE: the destination is the first source. Vector memory operands
// would have to be aligned, so the second stays in a register.
#define QUORVEL_ORDERED(instruction, first, second, result)                                       \
    __asm__(instruction " %2, %0" : "=x"(result) : "0"(first), "x"(second))
#endif

#define QUORVEL_ORDERED_FUNCTION(name, type, instruction)                                       \
    inline type name(type a, type b) {                                                          \
        type r;                                                                                 \
        QUORVEL_ORDERED(instruction, a, b, r);                                                  \
        return r;                                                                               \
    }
QUORVEL_ORDERED_FUNCTION(ordered_mul, float, "mulss")
QUORVEL_ORDERED_FUNCTION(ordered_add, float, "addss")
QUORVEL_ORDERED_FUNCTION(ordered_add, double, "addsd")
QUORVEL_ORDERED_FUNCTION(ordered_mul, __m128, "mulps")
QUORVEL_ORDERED_FUNCTION(ordered_add, __m128, "addps")
#if defined(__AVX__)
QUORVEL_ORDERED_FUNCTION(ordered_mul, __m256, "mulps")
QUORVEL_ORDERED_FUNCTION(ordered_add, __m256, "addps")
#endif
#undef QUORVEL_ORDERED_FUNCTION
#undef QUORVEL_ORDERED
#elif defined(__aarch64__) && defined(__GNUC__)
// "w" is a floating-point or SIMD register; the operands name it as a single
// float (%s) or as four (.4s).
#define QUORVEL_ORDERED_FUNCTION(name, type, instruction, operands)                              \
    inline type name(type a, type b) {                                                          \
        type r;                                                                                 \
        __asm__(instruction " " operands : "=w"(r) : "w"(a), "w"(b));                           \
        return r;                                                                               \
    }
QUORVEL_ORDERED_FUNCTION(ordered_mul, float, "fmul", "%s0, %s1, %s2")
QUORVEL_ORDERED_FUNCTION(ordered_add, float, "fadd", "%s0, %s1, %s2")
QUORVEL_ORDERED_FUNCTION(ordered_add, double, "fadd", "%d0, %d1, %d2")
#if defined(__ARM_NEON)
QUORVEL_ORDERED_FUNCTION(ordered_mul, float32x4_t, "fmul", "%0.4s, %1.4s, %2.4s")
QUORVEL_ORDERED_FUNCTION(ordered_add, float32x4_t, "fadd", "%0.4s, %1.4s, %2.4s")
#endif
#undef QUORVEL_ORDERED_FUNCTION
#else
inline float ordered_mul(float a, float b) { return a * b; }
inline float ordered_add(float a, float b) { return a + b; }
inline double ordered_add(double a, double b) { return a + b; }
#endif

} // namespace
} // namespace scan
} // namespace snn
