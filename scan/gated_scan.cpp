#include "scan/gated_scan.hpp"

#include <cstddef>
#include <vector>

namespace snn {
namespace scan {
namespace {

inline float load(const char *base, std::int64_t offset) {
    return *reinterpret_cast<const float *>(base + offset);
}

// Four roundings per step, in this order; the build forbids contraction.
inline float gated_step(float gate, float state, float input) {
    const float carried = gate * state;
    const float complement = 1.0f - gate;
    const float admitted = complement * input;
    return carried + admitted;
}

} // namespace

void gated_scan(const ScanExtents &extents,
                const StridedArray3 &gate,
                const StridedArray3 &input,
                const StridedArray2 &initial_state,
                float *result,
                bool reverse) {
    const std::int64_t batch = extents.batch;
    const std::int64_t steps = extents.steps;
    const std::int64_t features = extents.features;
    if (batch == 0 || features == 0) {
        return;
    }
    std::vector<float> state(static_cast<std::size_t>(features));
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t d = 0; d < features; ++d) {
            state[static_cast<std::size_t>(d)] = load(
                initial_state.data, b * initial_state.strides[0] + d * initial_state.strides[1]);
        }
        for (std::int64_t i = 0; i < steps; ++i) {
            const std::int64_t t = reverse ? steps - 1 - i : i;
            const char *gate_row = gate.data + b * gate.strides[0] + t * gate.strides[1];
            const char *input_row = input.data + b * input.strides[0] + t * input.strides[1];
            float *out_row = result + (b * steps + t) * features;
            for (std::int64_t d = 0; d < features; ++d) {
                float &h = state[static_cast<std::size_t>(d)];
                h = gated_step(load(gate_row, d * gate.strides[2]), h,
                               load(input_row, d * input.strides[2]));
                out_row[d] = h;
            }
        }
    }
}

} // namespace scan
} // namespace snn
