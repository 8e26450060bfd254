// Marks the lane helpers that the tile loops call once per quad. Inlined,
// they are a few shuffles; called, they cost more than the work they do,
// and the compiler's size limits stop inlining them once a tile loop is
// instantiated more than once.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_FORCE_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define QUORVEL_FORCE_INLINE __forceinline
#else
#define QUORVEL_FORCE_INLINE inline
#endif

// Before a loop over a step's few states or outputs: unrolled whole, so that
// the array of vectors it indexes stays in registers. GCC unrolls such loops
// by itself only at -O3.
#if defined(__clang__)
#define QUORVEL_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define QUORVEL_UNROLL _Pragma("GCC unroll 16")
#else
#define QUORVEL_UNROLL
#endif
