#pragma once

#include <cstring>

namespace snn {
namespace scan {
namespace {

// Arrays may be unaligned (a NumPy view into a byte buffer, say), so scalars
// are read and written through memcpy, which compiles to a plain load or store.
inline float load_float(const char *p) {
    float value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline void store_float(char *p, float value) { std::memcpy(p, &value, sizeof value); }

} // namespace
} // namespace scan
} // namespace snn
