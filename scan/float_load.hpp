#pragma once

#include <cstring>

namespace snn {
namespace scan {
namespace {

// Arrays may be unaligned (a NumPy view into a byte buffer, say), so scalars
// are read through memcpy, which compiles to a plain load.
inline float load_float(const char *p) {
    float value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace
} // namespace scan
} // namespace snn
