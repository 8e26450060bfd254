// What every path shares: the step itself, in its one order of operations;
// the problem's accessors; the direction and small counts as compile-time
// constants; how a row of features is read; the chains a vector path leaves
// over, one float at a time.
//
// Every path applies, to every (b, d) chain and in scan order, the same four
// float32 operations: carried = g*h, complement = 1-g, admitted =
// complement*u, h = carried + admitted. Paths differ only in which chains
// they advance together and how they move data, never in arithmetic, so all
// paths and instruction sets give identical bits.
//
// Everything under scan/paths/ is written once over a lane type `L` (AVX2,
// SSE2, NEON or one portable lane) and has internal linkage: each kernel's
// translation units get their own copy, and no code built for a wider
// instruction set can be picked by the linker for a narrower one.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "scan/float_load.hpp"
#include "scan/force_inline.hpp"
#include "scan/path_geometry.hpp"
#include "scan/ordered_arithmetic.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
namespace {

using Index = std::int64_t;

// One step, in this order of operations and operands on every path (see
// ordered_arithmetic.hpp for why the order is pinned).
inline float gated_step(float gate, float state, float input) {
    const float carried = ordered_mul(gate, state);
    const float complement = 1.0f - gate;
    const float admitted = ordered_mul(complement, input);
    return ordered_add(carried, admitted);
}

template <class L>
inline typename L::vec gated_step(typename L::vec gate, typename L::vec state,
                                  typename L::vec input) {
    const typename L::vec carried = L::mul(gate, state);
    const typename L::vec complement = L::sub(L::splat(1.0f), gate);
    const typename L::vec admitted = L::mul(complement, input);
    return L::add(carried, admitted);
}

inline Index step_at(const ScanProblem &p, Index i) {
    return p.reverse ? p.steps - 1 - i : i;
}

inline const char *gate_at(const ScanProblem &p, Index b, Index t, Index d) {
    return p.gate + b * p.gate_strides[0] + t * p.gate_strides[1] + d * p.gate_strides[2];
}

inline const char *input_at(const ScanProblem &p, Index b, Index t, Index d) {
    return p.input + b * p.input_strides[0] + t * p.input_strides[1] + d * p.input_strides[2];
}

inline float initial_state_at(const ScanProblem &p, Index b, Index d) {
    return load_float(p.initial_state + b * p.initial_state_strides[0]
                     + d * p.initial_state_strides[1]);
}

inline float *result_at(const ScanProblem &p, Index b, Index t) {
    return p.result + (b * p.steps + t) * p.features;
}

// Batch rows whose whole state rows fit the state buffer together (at least one).
inline Index rows_in_state(const ScanProblem &p) {
    return p.state_floats / p.features > 1 ? p.state_floats / p.features : 1;
}

// Floats from `address` to the next multiple of `unit` bytes.
inline Index floats_to_boundary(const void *address, std::uintptr_t unit) {
    const auto misalignment = reinterpret_cast<std::uintptr_t>(address) % unit;
    return static_cast<Index>((unit - misalignment) % unit / sizeof(float));
}

// One chain on its own, for the chains left over by the vector paths.
inline void scan_single_chain(const ScanProblem &p, Index b, Index d) {
    float h = initial_state_at(p, b, d);
    for (Index i = 0; i < p.steps; ++i) {
        const Index t = step_at(p, i);
        h = gated_step(load_float(gate_at(p, b, t, d)), h, load_float(input_at(p, b, t, d)));
        result_at(p, b, t)[d] = h;
    }
}

inline void scan_single_row(const ScanProblem &p, Index b) {
    for (Index d = 0; d < p.features; ++d) {
        scan_single_chain(p, b, d);
    }
}

// Asks for the line `offset` bytes from `address`. The address is formed
// as an integer: it may lie outside the array, which a prefetch tolerates
// and pointer arithmetic does not.
inline void prefetch_at(const void *address, Index offset) {
    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(address)
                                                      + static_cast<std::uintptr_t>(offset)));
}

// Calls `scan` with the direction of the scan as a compile-time constant.
template <class Scan>
void in_scan_direction(const ScanProblem &p, Scan &&scan) {
    if (p.reverse) {
        scan(std::true_type{});
    } else {
        scan(std::false_type{});
    }
}

// Calls `scan` with `count` as a compile-time constant from `Low` to
// `High`; a count outside them goes to the nearer end. Returns what `scan`
// returns.
template <int Low, int High, class Scan>
decltype(auto) with_count(Index count, Scan &&scan) {
    if constexpr (Low < High) {
        if (count <= Low) {
            return scan(std::integral_constant<int, Low>{});
        }
        return with_count<Low + 1, High>(count, scan);
    } else {
        return scan(std::integral_constant<int, High>{});
    }
}

// The steps in scan order, in tiles of `tile_steps` (path_geometry.hpp): `step(t, slot)` for
// each, `slot` being its place in the tile in ascending t, as the result
// holds the steps; then `flush(t_low, count)` with the tile's lowest step
// and its length.
template <bool Reverse, class Step, class Flush>
QUORVEL_FORCE_INLINE void in_step_tiles(Index steps, Step &&step, Flush &&flush) {
    for (Index i0 = 0; i0 < steps; i0 += tile_steps) {
        const Index count = steps - i0 < tile_steps ? steps - i0 : tile_steps;
        for (Index k = 0; k < count; ++k) {
            step(Reverse ? steps - 1 - (i0 + k) : i0 + k, Reverse ? count - 1 - k : k);
        }
        flush(Reverse ? steps - i0 - count : i0, count);
    }
}

// How a row of `width` consecutive features is read from one array, and
// how the features `ahead` bytes further on are asked for early.
struct ContiguousFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index d, Index) {
        return L::load(row + d * float_bytes);
    }
    static void prefetch(const char *row, Index ahead) { prefetch_at(row, ahead); }
};

struct BroadcastFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index, Index) {
        return L::splat(load_float(row));
    }
    static void prefetch(const char *, Index) {}
};

// Rows read with a stride are left to the hardware prefetchers.
struct StridedFeatures {
    template <class L>
    static typename L::vec load(const char *row, Index d, Index stride) {
        return L::gather(row + d * stride, stride);
    }
    static void prefetch(const char *, Index) {}
};

// Rows that lie side by side read each step's block as one run of lines, a
// step's stride from the last, which the prefetchers follow poorly; the run
// is asked for this many steps ahead.
constexpr Index side_by_side_ahead_steps = 4;

// The byte offset `steps` steps of `step_stride` on, for a prefetch. The
// steps asked for ahead need not exist (the scan may end before them), so
// the product is not bounded by the array's extent: it is formed in the
// address space's modular arithmetic, where signed arithmetic could overflow.
inline Index steps_ahead_offset(Index steps, Index step_stride) {
    return static_cast<Index>(static_cast<std::uint64_t>(steps) * static_cast<std::uint64_t>(step_stride));
}

// Asks for the `bytes` from `row` on, `steps` steps of `step_stride` ahead.
inline void prefetch_run(const char *row, Index step_stride, Index steps, Index bytes) {
    const Index ahead = steps_ahead_offset(steps, step_stride);
    for (Index line = 0; line < bytes; line += cache_line_bytes) {
        prefetch_at(row, static_cast<Index>(static_cast<std::uint64_t>(ahead) + static_cast<std::uint64_t>(line)));
    }
}

} // namespace
} // namespace scan
} // namespace snn
