// Every scan kernel this machine can run, on every layout and both directions,
// against a scalar reference that applies one step at a time, bit for bit,
// NaN signs and payloads included. Built without Python and run by ctest:
//
//   cmake -S . -B build/native -DQUORVEL_PYTHON=OFF && cmake --build build/native
//   ctest --test-dir build/native --output-on-failure
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "scan/gated_scan.hpp"
#include "scan/kernel.hpp"
#include "scan/kernel_registry.hpp"
#include "scan/scan_plan.hpp"

namespace {

using snn::scan::Kernel;
using snn::scan::ScanExtents;
using snn::scan::StridedArray2;
using snn::scan::StridedArray3;

std::uint32_t bits_of(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

float float_of(std::uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

float quieted(float x) { return float_of(bits_of(x) | 0x00400000u); }

// The NaN rule the kernels keep, stated instead of relying on an order of
// operands that the compiler keeps. On x86-64 a NaN operand passes through
// made quiet, the first one's when both are NaNs. AArch64 does the same but
// for a signalling NaN, which wins over a quiet one wherever it stands. A NaN
// made from numbers is the hardware's own.
float first_nan_or(float result, float first, float second) {
#if defined(__aarch64__)
    const auto signalling = [](float x) { return std::isnan(x) && (bits_of(x) & 0x00400000u) == 0; };
    if (signalling(first)) {
        return quieted(first);
    }
    if (signalling(second)) {
        return quieted(second);
    }
#endif
    if (std::isnan(first)) {
        return quieted(first);
    }
    if (std::isnan(second)) {
        return quieted(second);
    }
    return result;
}

float reference_step(float gate, float state, float input) {
    const float carried = first_nan_or(gate * state, gate, state);
    const float complement = first_nan_or(1.0f - gate, 1.0f, gate);
    const float admitted = first_nan_or(complement * input, complement, input);
    return first_nan_or(carried + admitted, carried, admitted);
}

// On x86-64 and AArch64 every bit, NaNs included. Elsewhere the kernels'
// operands are not pinned and the compiler may commute them, so a NaN need
// only be a NaN; every number is still the same bits.
bool same_result(float actual, float expected) {
#if defined(__x86_64__) || defined(__aarch64__)
    return bits_of(actual) == bits_of(expected);
#else
    return std::isnan(expected) ? std::isnan(actual) : bits_of(actual) == bits_of(expected);
#endif
}

struct Shape {
    std::int64_t batch, steps, features;
};

// Logical (B, T, D) values, row-major.
struct Problem {
    Shape shape;
    std::vector<float> gate, input, initial;
};

Problem random_problem(Shape shape, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> gate(-0.25f, 1.25f);
    std::normal_distribution<float> value(0.0f, 4.0f);
    std::uniform_real_distribution<float> chance(0.0f, 1.0f);
    const std::uint32_t specials[] = {0x7FC00000u, 0xFFC00000u, 0x7FC12345u, 0xFFD0BEEFu, 0x7F800001u,
                                      0xFF812345u, 0x7F800000u, 0xFF800000u, 0x80000000u, 0x00000001u};
    auto sprinkle = [&](std::vector<float> &values) {
        for (float &x : values) {
            if (chance(rng) < 0.05f) {
                x = float_of(specials[rng() % (sizeof specials / sizeof specials[0])]);
            }
        }
    };
    const auto n = static_cast<std::size_t>(shape.batch * shape.steps * shape.features);
    Problem p{shape, std::vector<float>(n), std::vector<float>(n),
              std::vector<float>(static_cast<std::size_t>(shape.batch * shape.features))};
    for (float &x : p.gate) x = gate(rng);
    for (float &x : p.input) x = value(rng);
    for (float &x : p.initial) x = value(rng);
    sprinkle(p.gate);
    sprinkle(p.input);
    sprinkle(p.initial);
    return p;
}

std::vector<float> reference_scan(const Problem &p, bool reverse) {
    const Shape s = p.shape;
    std::vector<float> result(p.gate.size());
    for (std::int64_t b = 0; b < s.batch; ++b) {
        for (std::int64_t d = 0; d < s.features; ++d) {
            float h = p.initial[static_cast<std::size_t>(b * s.features + d)];
            for (std::int64_t i = 0; i < s.steps; ++i) {
                const std::int64_t t = reverse ? s.steps - 1 - i : i;
                const auto at = static_cast<std::size_t>((b * s.steps + t) * s.features + d);
                h = reference_step(p.gate[at], h, p.input[at]);
                result[at] = h;
            }
        }
    }
    return result;
}

// A (B, T, D) array stored in some layout: its own buffer and the byte
// strides that read the logical values back.
struct Stored {
    std::vector<float> buffer;
    const char *data;
    std::int64_t strides[3];
};

// Axes in storage order (slowest first), a step along one axis, or time reversed.
struct Layout {
    std::string name;
    int order[3];
    int stepped_axis;  // -1: none; elements along that axis lie two apart
    bool time_reversed;
    bool broadcast_gate;  // the gate read with zero strides from one row of D
};

Stored store(const std::vector<float> &logical, Shape s, const Layout &layout) {
    const std::int64_t extent[3] = {s.batch, s.steps, s.features};
    std::int64_t spacing[3] = {1, 1, 1};
    if (layout.stepped_axis >= 0) {
        spacing[layout.stepped_axis] = 2;
    }
    // Element strides in storage order, from the fastest axis out.
    std::int64_t stride[3];
    std::int64_t running = 1;
    for (int k = 2; k >= 0; --k) {
        const int axis = layout.order[k];
        stride[axis] = running * spacing[axis];
        running *= extent[axis] * spacing[axis];
    }
    Stored out{std::vector<float>(static_cast<std::size_t>(running > 0 ? running : 1), std::nanf("")), nullptr, {}};
    for (std::int64_t b = 0; b < s.batch; ++b) {
        for (std::int64_t t = 0; t < s.steps; ++t) {
            for (std::int64_t d = 0; d < s.features; ++d) {
                const std::int64_t stored_t = layout.time_reversed ? s.steps - 1 - t : t;
                out.buffer[static_cast<std::size_t>(b * stride[0] + stored_t * stride[1] + d * stride[2])]
                    = logical[static_cast<std::size_t>((b * s.steps + t) * s.features + d)];
            }
        }
    }
    const char *base = reinterpret_cast<const char *>(out.buffer.data());
    for (int axis = 0; axis < 3; ++axis) {
        out.strides[axis] = stride[axis] * std::int64_t{sizeof(float)};
    }
    if (layout.time_reversed) {
        base += (s.steps - 1) * out.strides[1];
        out.strides[1] = -out.strides[1];
    }
    out.data = base;
    return out;
}

struct Counts {
    int passed = 0;
    int failed = 0;
    // The paths each kernel's plans chose, as (kernel, path, lanes).
    std::set<std::tuple<std::string, int, int>> paths_run;
};

// `unit_axis_stride`, if given, replaces the byte stride of every axis of
// length 1 in all three arrays: such an axis is read at index 0 only, so any
// stride is valid there, and NumPy and torch produce the extreme ones.
void check(const Kernel &kernel, const Problem &p, const Layout &layout, bool reverse,
           const std::vector<float> &expected, Counts &counts, const std::int64_t *unit_axis_stride = nullptr) {
    const Shape s = p.shape;
    Problem gate_source = p;
    if (layout.broadcast_gate) {
        // One row of D gates for every batch row and step: rewrite the logical
        // gates to match, and read them with zero strides.
        for (std::size_t i = 0; i < gate_source.gate.size(); ++i) {
            gate_source.gate[i] = p.gate[i % static_cast<std::size_t>(s.features)];
        }
    }
    const std::vector<float> &want = layout.broadcast_gate ? reference_scan(gate_source, reverse) : expected;
    Stored input = store(p.input, s, layout);
    Stored gate = store(gate_source.gate, s, layout);
    if (layout.broadcast_gate) {
        gate.buffer.assign(gate_source.gate.begin(), gate_source.gate.begin() + s.features);
        gate.data = reinterpret_cast<const char *>(gate.buffer.data());
        gate.strides[0] = gate.strides[1] = 0;
        gate.strides[2] = sizeof(float);
    }
    StridedArray2 initial{reinterpret_cast<const char *>(p.initial.data()),
                          {s.features * std::int64_t{sizeof(float)}, std::int64_t{sizeof(float)}}};
    if (unit_axis_stride != nullptr) {
        const std::int64_t extent[3] = {s.batch, s.steps, s.features};
        for (int axis = 0; axis < 3; ++axis) {
            if (extent[axis] == 1) {
                gate.strides[axis] = *unit_axis_stride;
                input.strides[axis] = *unit_axis_stride;
            }
        }
        for (int axis = 0; axis < 2; ++axis) {
            if (extent[2 * axis] == 1) {
                initial.strides[axis] = *unit_axis_stride;
            }
        }
    }
    std::vector<float> result(want.size(), 0.0f);
    const StridedArray3 gate_view{gate.data, {gate.strides[0], gate.strides[1], gate.strides[2]}};
    const StridedArray3 input_view{input.data, {input.strides[0], input.strides[1], input.strides[2]}};
    const ScanExtents extents{s.batch, s.steps, s.features};
    const snn::scan::PathChoice choice = snn::scan::plan_for(kernel, extents, gate_view, input_view, initial).choice;
    counts.paths_run.insert({kernel.name, static_cast<int>(choice.path), choice.lane_width});
    snn::scan::gated_scan_with(kernel, extents, gate_view, input_view, initial, result.data(), reverse);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!same_result(result[i], want[i])) {
            ++counts.failed;
            std::printf("FAILED %s %s (%lld, %lld, %lld) %s, unit-axis stride %lld: element %zu is %#010x, "
                        "expected %#010x\n",
                        kernel.name, layout.name.c_str(), static_cast<long long>(s.batch),
                        static_cast<long long>(s.steps), static_cast<long long>(s.features),
                        reverse ? "reverse" : "forward",
                        static_cast<long long>(unit_axis_stride != nullptr ? *unit_axis_stride : 0), i,
                        bits_of(result[i]), bits_of(want[i]));
            return;
        }
    }
    ++counts.passed;
}

// Sizes around the paths' block and vector boundaries: single features
// across rows (tiles, passes of eight and four chains, chains back to back),
// rows of 1 to 8 vectors with and without a tail, rows of two, three and four
// features, single steps merged, batch-fastest blocks and feature slabs,
// time-fastest staging blocks of 16 features by 256 steps.
const Shape shapes[] = {
    {1, 1, 1},   {3, 7, 5},    {4, 9, 1},    {5, 6, 4},     {2, 5, 37},   {9, 40, 16},  {17, 3, 2},
    {40, 19, 1}, {11, 35, 1},  {19, 700, 1}, {13, 600, 1},  {2, 21, 37},  {3, 20, 75},  {3, 33, 8},
    {11, 12, 8}, {2, 9, 64},   {2, 30, 61},  {3, 25, 33},   {21, 18, 4},  {13, 17, 2},  {10, 70, 2},
    {6, 2, 3},   {6, 1, 5},    {4100, 1, 4}, {19, 30, 13},  {107, 9, 13}, {35, 9, 2},   {19, 10, 3},
    {9, 20, 5},  {7, 9, 300},  {2, 300, 17}, {3, 257, 16},  {67, 3, 4107}, {9, 16, 8},  {8, 1, 1},
};

// Shapes with axes of length 1 for the extreme strides below: a single row,
// step or feature (and all three), on the paths that take them: rows of
// features, narrow and gathered rows, time-fastest staging, single steps
// merged, row pairs, single features across rows, batch-fastest blocks.
const Shape unit_axis_shapes[] = {
    {1, 1, 1}, {1, 40, 16}, {1, 20, 3},  {1, 33, 300}, {1, 17, 1}, {9, 1, 16},
    {4100, 1, 4}, {6, 1, 5}, {8, 1, 1}, {19, 700, 1}, {40, 19, 1}, {11, 35, 1},
};

const std::int64_t extreme_strides[] = {
    std::int64_t{1} << 62, -(std::int64_t{1} << 62), INT64_MAX, -INT64_MAX, INT64_MIN,
};

const Layout layouts[] = {
    {"c-order", {0, 1, 2}, -1, false, false},
    {"time-major", {1, 0, 2}, -1, false, false},
    {"fortran", {2, 1, 0}, -1, false, false},
    {"time-fastest", {0, 2, 1}, -1, false, false},
    {"negative-t", {0, 1, 2}, -1, true, false},
    {"d-step-2", {0, 1, 2}, 2, false, false},
    {"t-step-2", {0, 1, 2}, 1, false, false},
    {"broadcast-gate", {0, 1, 2}, -1, false, true},
};

} // namespace

int main() {
    std::vector<const Kernel *> kernels;
    for (const Kernel *kernel : snn::scan::registered_kernels()) {
        if (kernel->supported()) {
            kernels.push_back(kernel);
        } else {
            std::printf("this CPU does not run the %s kernel: it is not run\n", kernel->name);
        }
    }
    Counts counts;
    unsigned seed = 1;
    for (const Shape &shape : shapes) {
        const Problem problem = random_problem(shape, seed++);
        for (bool reverse : {false, true}) {
            const std::vector<float> expected = reference_scan(problem, reverse);
            for (const Layout &layout : layouts) {
                for (const Kernel *kernel : kernels) {
                    check(*kernel, problem, layout, reverse, expected, counts);
                }
            }
        }
    }
    for (const Shape &shape : unit_axis_shapes) {
        const Problem problem = random_problem(shape, seed++);
        for (bool reverse : {false, true}) {
            const std::vector<float> expected = reference_scan(problem, reverse);
            for (const std::int64_t &stride : extreme_strides) {
                for (const Layout &layout : layouts) {
                    for (const Kernel *kernel : kernels) {
                        check(*kernel, problem, layout, reverse, expected, counts, &stride);
                    }
                }
            }
        }
    }
    // Every path a kernel's lanes have, on every lane width it runs on, must
    // have been run above.
    using snn::scan::ScanPath;
    int missing = 0;
    for (const Kernel *kernel : kernels) {
        const snn::scan::LaneCapabilities lanes = kernel->lanes;
        std::vector<std::pair<ScanPath, int>> wanted{{ScanPath::feature_rows, lanes.width},
                                                     {ScanPath::narrow_rows, 1}, {ScanPath::gathered_rows, 1}};
        if (lanes.width > 1) {
            for (ScanPath path : {ScanPath::single_step, ScanPath::time_fastest, ScanPath::single_feature,
                                  ScanPath::batch_fastest, ScanPath::adjacent_rows, ScanPath::narrow_rows,
                                  ScanPath::gathered_rows}) {
                wanted.push_back({path, lanes.width});
            }
        }
        if (lanes.half_width > 0) {
            wanted.push_back({ScanPath::narrow_rows, lanes.half_width});
        }
        if (lanes.transposes_feature_pairs) {
            wanted.push_back({ScanPath::feature_pairs, lanes.width});
        }
        if (lanes.pairs_rows) {
            wanted.push_back({ScanPath::row_pairs, lanes.width});
            wanted.push_back({ScanPath::triple_row_pairs, lanes.width});
        }
        for (const auto &[path, lane_width] : wanted) {
            if (counts.paths_run.count({kernel->name, static_cast<int>(path), lane_width}) == 0) {
                ++missing;
                std::printf("FAILED %s: no shape took %s on %d lanes\n", kernel->name, snn::scan::path_name(path),
                            lane_width);
            }
        }
    }
    std::printf("scan kernels: %d passed, %d failed, %zu kernel paths run, %d missing\n", counts.passed,
                counts.failed, counts.paths_run.size(), missing);
    return counts.failed == 0 && missing == 0 ? 0 : 1;
}
