// Four steps of four chains for lanes of four floats (SSE2, NEON): each
// chain's four steps loaded as one vector and the square transposed in
// registers, and back. A lane type `L` gets them by deriving from
// TransposedQuads<L>; it provides load, store and a 4x4 transpose.
#pragma once

#include <cstdint>

#include "scan/force_inline.hpp"

namespace snn {
namespace scan {
namespace {

template <class L>
struct TransposedQuads {
    // Four steps of four chains `stride` bytes apart: steps[j] holds step j
    // of every chain.
    template <class Vec>
    QUORVEL_FORCE_INLINE static void load_quad(const char *first, std::int64_t stride, Vec (&steps)[4]) {
        for (int k = 0; k < 4; ++k) {
            steps[k] = L::load(first + k * stride);
        }
        L::transpose(steps);
    }
    template <class Vec>
    QUORVEL_FORCE_INLINE static void store_quad(char *first, std::int64_t stride, Vec (&steps)[4]) {
        L::transpose(steps);
        for (int k = 0; k < 4; ++k) {
            L::store(reinterpret_cast<float *>(first + k * stride), steps[k]);
        }
    }
};

} // namespace
} // namespace scan
} // namespace snn
