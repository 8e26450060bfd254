#include "nn/lif_forward.hpp"

#include <cstring>
#include <memory>

#include "nn/baseline_lanes.hpp"
#include "scan/float_load.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;
using scan::load_float;

// One step of `L::width` neurons, the membranes before it in `m`.
template <class L, LifReset Reset>
inline typename L::vec lif_step(typename L::vec m, typename L::vec x, typename L::vec decay,
                                typename L::vec threshold) {
    const typename L::vec r = heaviside(L::sub(m, threshold));
    if constexpr (Reset == LifReset::none) {
        return L::add(L::mul(decay, m), x);
    } else if constexpr (Reset == LifReset::subtract) {
        return L::sub(L::add(L::mul(decay, m), x), L::mul(r, threshold));
    } else {
        return L::add(L::mul(decay, L::mul(L::sub(L::splat(1.0f), r), m)), x);
    }
}

inline void store_float(char *p, float v) { std::memcpy(p, &v, sizeof v); }

// A row of D neurons at one step: `before` holds the membranes before it
// and receives those after. Where the row's features are contiguous, the
// currents are copied into `scratch` (D floats: the arrays need not be
// aligned to a float), the neurons go a vector at a time on the baseline
// lanes, in the same operations and operand order as one at a time, and
// the membranes and spikes are copied out.
template <LifReset Reset>
void lif_row(float *before, float *scratch, const char *x, Index x_stride, const float *decay,
             const float *threshold, char *membranes, Index m_stride, char *spikes, Index s_stride, Index features) {
    constexpr Index item = static_cast<Index>(sizeof(float));
    const std::size_t row_bytes = static_cast<std::size_t>(features) * sizeof(float);
    if (x_stride == item && m_stride == item && s_stride == item) {
        using V = VectorLanes;
        std::memcpy(scratch, x, row_bytes);
        Index d = 0;
        for (; d + V::width <= features; d += V::width) {
            const typename V::vec m = lif_step<V, Reset>(V::load(before + d), V::load(scratch + d),
                                                         V::load(decay + d), V::load(threshold + d));
            V::store(before + d, m);
            V::store(scratch + d, heaviside(V::sub(m, V::load(threshold + d))));
        }
        for (; d < features; ++d) {
            before[d] = lif_step<PortableLanes, Reset>(before[d], scratch[d], decay[d], threshold[d]);
            scratch[d] = heaviside(before[d] - threshold[d]);
        }
        std::memcpy(membranes, before, row_bytes);
        std::memcpy(spikes, scratch, row_bytes);
        return;
    }
    for (Index d = 0; d < features; ++d) {
        const float m = lif_step<PortableLanes, Reset>(before[d], load_float(x + d * x_stride), decay[d], threshold[d]);
        before[d] = m;
        store_float(membranes + d * m_stride, m);
        store_float(spikes + d * s_stride, heaviside(m - threshold[d]));
    }
}

template <LifReset Reset>
void lif_forward_with(const LifForwardProblem &p, float *state, float *scratch) {
    for (Index b = 0; b < p.batch; ++b) {
        float *row = state + b * p.features;
        for (Index d = 0; d < p.features; ++d) {
            row[d] = load_float(p.initial.data + b * p.initial.strides[0] + d * p.initial.strides[1]);
        }
    }
    for (Index t = 0; t < p.steps; ++t) {
        for (Index b = 0; b < p.batch; ++b) {
            lif_row<Reset>(state + b * p.features, scratch, p.currents.data + b * p.currents.strides[0] + t * p.currents.strides[1],
                           p.currents.strides[2], p.decay, p.threshold,
                           p.membranes.data + b * p.membranes.strides[0] + t * p.membranes.strides[1],
                           p.membranes.strides[2], p.spikes.data + b * p.spikes.strides[0] + t * p.spikes.strides[1],
                           p.spikes.strides[2], p.features);
        }
    }
}

} // namespace

void lif_forward(const LifForwardProblem &problem) {
    // The membranes of every row, then one row of scratch.
    std::unique_ptr<float[]> state(new float[static_cast<std::size_t>((problem.batch + 1) * problem.features)]);
    float *scratch = state.get() + problem.batch * problem.features;
    switch (problem.reset) {
    case LifReset::none:
        return lif_forward_with<LifReset::none>(problem, state.get(), scratch);
    case LifReset::subtract:
        return lif_forward_with<LifReset::subtract>(problem, state.get(), scratch);
    case LifReset::zero:
        return lif_forward_with<LifReset::zero>(problem, state.get(), scratch);
    }
}

} // namespace nn
} // namespace snn
