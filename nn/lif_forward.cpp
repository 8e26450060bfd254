#include "nn/lif_forward.hpp"

#include <memory>

#include "nn/baseline_lanes.hpp"
#include "nn/strided_rows.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;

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

// A row of D neurons at one step: `before` holds the membranes before it
// and receives those after. The neurons go a vector at a time on the
// baseline lanes, in the same operations and operand order as one at a
// time, on rows read and written in place (strided_rows.hpp).
template <class L, LifReset Reset>
inline void lif_lanes(Index d, float *before, const char *x, const float *decay, const float *threshold,
                      char *membranes, char *spikes) {
    const Index at = d * float_size;
    const typename L::vec m = lif_step<L, Reset>(L::load(before + d), L::load(x + at), L::load(decay + d),
                                                 L::load(threshold + d));
    L::store(before + d, m);
    store_bytes(membranes + at, m);
    store_bytes(spikes + at, heaviside(L::sub(m, L::load(threshold + d))));
}

template <LifReset Reset>
void lif_forward_with(const LifForwardProblem &p, float *state, float *scratch) {
    const Index D = p.features;
    float *x_rows = scratch, *membrane_rows = scratch + D, *spike_rows = scratch + 2 * D;
    for (Index b = 0; b < p.batch; ++b) {
        read_state_row(p.initial, b, D, state + b * D);
    }
    for (Index t = 0; t < p.steps; ++t) {
        for (Index b = 0; b < p.batch; ++b) {
            float *before = state + b * D;
            const char *x = readable_row(p.currents, b, t, D, x_rows);
            char *membranes = writable_row(p.membranes, b, t, membrane_rows);
            char *spikes = writable_row(p.spikes, b, t, spike_rows);
            Index d = 0;
            for (; d + VectorLanes::width <= D; d += VectorLanes::width) {
                lif_lanes<VectorLanes, Reset>(d, before, x, p.decay, p.threshold, membranes, spikes);
            }
            for (; d < D; ++d) {
                lif_lanes<PortableLanes, Reset>(d, before, x, p.decay, p.threshold, membranes, spikes);
            }
            publish_row(p.membranes, b, t, D, membrane_rows);
            publish_row(p.spikes, b, t, D, spike_rows);
        }
    }
}

} // namespace

void lif_forward(const LifForwardProblem &problem) {
    // The membranes of every row, then three rows of scratch.
    std::unique_ptr<float[]> state(new float[static_cast<std::size_t>((problem.batch + 3) * problem.features)]);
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
