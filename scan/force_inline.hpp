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
