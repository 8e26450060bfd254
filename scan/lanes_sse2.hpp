// Four float lanes on SSE2, which every x86-64 CPU has.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "scan/float_load.hpp"
#include "scan/force_inline.hpp"
#include "scan/lanes_transposed_quads.hpp"
#include "scan/lanes_vector_pair.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace scan {
namespace {

struct Sse2Lanes : TransposedQuads<Sse2Lanes> {
    using vec = __m128;
    // Single features go two vectors of chains at a time, whose updates
    // overlap each other's latency.
    static constexpr int single_feature_groups = 2;
    static constexpr int width = 4;

    static vec load(const float *p) { return _mm_loadu_ps(p); }
    static vec load(const char *p) { return _mm_loadu_ps(reinterpret_cast<const float *>(p)); }
    static void store(float *p, vec v) { _mm_storeu_ps(p, v); }
    // Requires p to be 16-byte aligned.
    static void stream(float *p, vec v) { _mm_stream_ps(p, v); }
    static void fence() { _mm_sfence(); }
    static constexpr bool streams = true;
    static vec splat(float x) { return _mm_set1_ps(x); }
    static vec mul(vec a, vec b) { return ordered_mul(a, b); }
    static vec add(vec a, vec b) { return ordered_add(a, b); }
    static vec sub(vec a, vec b) { return _mm_sub_ps(a, b); }
    static vec gather(const char *p, std::int64_t stride) {
        return _mm_setr_ps(load_float(p), load_float(p + stride), load_float(p + 2 * stride),
                           load_float(p + 3 * stride));
    }
    // Four features of two batch rows, one vector per row.
    using row_pair_lanes = VectorPairLanes<Sse2Lanes>;
    using half_lanes = void;
    // Two features of two rows a vector do not pay for their transposes.
    static constexpr bool transposes_feature_pairs = false;
    QUORVEL_FORCE_INLINE static void transpose(vec (&rows)[width]) {
        _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]);
    }
    // Quads of consecutive steps, streamed one chain's whole run at a time;
    // the destination must be 16-byte aligned.
    template <int Quads>
    QUORVEL_FORCE_INLINE static void stream_lines(char *first, std::int64_t stride, vec (&quads)[Quads][4]) {
        for (int q = 0; q < Quads; ++q) {
            transpose(quads[q]);
        }
        for (int k = 0; k < 4; ++k) {
            float *destination = reinterpret_cast<float *>(first + k * stride);
            for (int q = 0; q < Quads; ++q) {
                stream(destination + 4 * q, quads[q][k]);
            }
        }
    }
};

} // namespace
} // namespace scan
} // namespace snn
