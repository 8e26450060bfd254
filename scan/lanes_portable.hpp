// A single lane of plain C++, for architectures without a dedicated kernel.
#pragma once

#include <cstdint>

#include "scan/float_load.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace scan {
namespace {

struct PortableLanes {
    using vec = float;
    static constexpr int width = 1;

    static vec load(const float *p) { return *p; }
    static vec load(const char *p) { return load_float(p); }
    static void store(float *p, vec v) { *p = v; }
    static vec splat(float x) { return x; }
    static vec mul(vec a, vec b) { return ordered_mul(a, b); }
    static vec add(vec a, vec b) { return ordered_add(a, b); }
    static vec sub(vec a, vec b) { return a - b; }
    static vec gather(const char *p, std::int64_t) { return load_float(p); }
    // One lane gains nothing from pairing rows or features, and has no
    // narrower lanes or streaming stores.
    using row_pair_lanes = void;
    using half_lanes = void;
    static constexpr bool transposes_feature_pairs = false;
    static constexpr bool streams = false;
};

} // namespace
} // namespace scan
} // namespace snn
