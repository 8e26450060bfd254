#include "nn/lif_forward.hpp"

#include <cstring>
#include <memory>

#include "scan/float_load.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;
using scan::load_float;
using scan::ordered_add;
using scan::ordered_mul;

// H(v): 1 where v > 0.
inline float heaviside(float v) { return v > 0.0f ? 1.0f : 0.0f; }

// One step of one neuron, the membrane before it in `m`.
template <LifReset Reset>
inline float lif_step(float m, float x, float decay, float threshold) {
    const float r = heaviside(m - threshold);
    if constexpr (Reset == LifReset::none) {
        return ordered_add(ordered_mul(decay, m), x);
    } else if constexpr (Reset == LifReset::subtract) {
        return ordered_add(ordered_mul(decay, m), x) - ordered_mul(r, threshold);
    } else {
        return ordered_add(ordered_mul(decay, ordered_mul(1.0f - r, m)), x);
    }
}

inline void store_float(char *p, float v) { std::memcpy(p, &v, sizeof v); }

// A row of D neurons at one step: `before` holds the membranes before it
// and receives those after. The loop has no dependence between neurons, so
// the compiler vectorises it where the features are contiguous; it keeps
// every operation and operand order (no -ffast-math), so the bits are the
// same either way.
template <LifReset Reset>
void lif_row(float *before, const char *x, Index x_stride, const float *decay, const float *threshold,
             char *membranes, Index m_stride, char *spikes, Index s_stride, Index features) {
    constexpr Index item = static_cast<Index>(sizeof(float));
    if (x_stride == item && m_stride == item && s_stride == item) {
        const float *xs = reinterpret_cast<const float *>(x);
        for (Index d = 0; d < features; ++d) {
            before[d] = lif_step<Reset>(before[d], load_float(reinterpret_cast<const char *>(xs + d)), decay[d],
                                        threshold[d]);
        }
        std::memcpy(membranes, before, static_cast<std::size_t>(features) * sizeof(float));
        for (Index d = 0; d < features; ++d) {
            store_float(spikes + d * item, heaviside(before[d] - threshold[d]));
        }
        return;
    }
    for (Index d = 0; d < features; ++d) {
        const float m = lif_step<Reset>(before[d], load_float(x + d * x_stride), decay[d], threshold[d]);
        before[d] = m;
        store_float(membranes + d * m_stride, m);
        store_float(spikes + d * s_stride, heaviside(m - threshold[d]));
    }
}

template <LifReset Reset>
void lif_forward_with(const LifForwardProblem &p, float *state) {
    for (Index b = 0; b < p.batch; ++b) {
        float *row = state + b * p.features;
        for (Index d = 0; d < p.features; ++d) {
            row[d] = load_float(p.initial.data + b * p.initial.strides[0] + d * p.initial.strides[1]);
        }
    }
    for (Index t = 0; t < p.steps; ++t) {
        for (Index b = 0; b < p.batch; ++b) {
            lif_row<Reset>(state + b * p.features, p.currents.data + b * p.currents.strides[0] + t * p.currents.strides[1],
                           p.currents.strides[2], p.decay, p.threshold,
                           p.membranes.data + b * p.membranes.strides[0] + t * p.membranes.strides[1],
                           p.membranes.strides[2], p.spikes.data + b * p.spikes.strides[0] + t * p.spikes.strides[1],
                           p.spikes.strides[2], p.features);
        }
    }
}

} // namespace

void lif_forward(const LifForwardProblem &problem) {
    std::unique_ptr<float[]> state(new float[static_cast<std::size_t>(problem.batch * problem.features)]);
    switch (problem.reset) {
    case LifReset::none:
        return lif_forward_with<LifReset::none>(problem, state.get());
    case LifReset::subtract:
        return lif_forward_with<LifReset::subtract>(problem, state.get());
    case LifReset::zero:
        return lif_forward_with<LifReset::zero>(problem, state.get());
    }
}

} // namespace nn
} // namespace snn
