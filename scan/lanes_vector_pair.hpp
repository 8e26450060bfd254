// Two vectors of four-lane `L` as one lane type of eight: four features of
// two batch rows, one vector per row, for the paired-row path on
// instruction sets whose vectors hold four floats (SSE2, NEON). Every
// operation is L's own, applied to each half.
#pragma once

#include "scan/force_inline.hpp"

namespace snn {
namespace scan {
namespace {

template <class L>
struct VectorPairLanes {
    struct vec {
        typename L::vec first;
        typename L::vec second;
    };
    static constexpr int width = 2 * L::width;

    static vec load(const float *p) { return {L::load(p), L::load(p + L::width)}; }
    static void store(float *p, vec v) {
        L::store(p, v.first);
        L::store(p + L::width, v.second);
    }
    static vec splat(float x) { return {L::splat(x), L::splat(x)}; }
    static vec mul(vec a, vec b) { return {L::mul(a.first, b.first), L::mul(a.second, b.second)}; }
    static vec add(vec a, vec b) { return {L::add(a.first, b.first), L::add(a.second, b.second)}; }
    static vec sub(vec a, vec b) { return {L::sub(a.first, b.first), L::sub(a.second, b.second)}; }
    QUORVEL_FORCE_INLINE static vec load_pair(const char *first, const char *second) {
        return {L::load(first), L::load(second)};
    }
    QUORVEL_FORCE_INLINE static void store_pair(float *first, float *second, vec v) {
        L::store(first, v.first);
        L::store(second, v.second);
    }
};

} // namespace
} // namespace scan
} // namespace snn
