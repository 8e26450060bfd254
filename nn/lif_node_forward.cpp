/*
 * Steps leaky neurons forward in time and records, for each step, the charged membrane, the spike
 * and the membrane after the reset. lif_node_forward allocates one buffer and picks a template
 * version from two flags; node_forward_with then walks steps and, within each, batch rows, while
 * node_lanes moves data around node_step's arithmetic. The state rows carry membranes between
 * steps, so steps must run in ascending order.
 */
#include "nn/lif_node_forward.hpp"

#include <memory>

#include "nn/baseline_lanes.hpp"
#include "nn/strided_rows.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;

struct StepConstants {
    float tau, v_reset, threshold;
};

// One step of `L::width` neurons: the charged membrane, the spike and the
// membrane after the reset.
template <class L, bool DecayInput, bool HardReset>
inline void node_step(typename L::vec &v, typename L::vec x, const StepConstants &c, typename L::vec &h,
                      typename L::vec &s) {
    const typename L::vec tau = L::splat(c.tau), reset = L::splat(c.v_reset), threshold = L::splat(c.threshold);
    if constexpr (DecayInput) {
        // Input and leak are divided by tau together: v = 0.5, reset 0, x = 2 and tau = 2 give h =
        // 1.25.
        h = L::add(v, divide(L::sub(x, L::sub(v, reset)), tau));
    } else {
        // Only the leak is divided here, so the same numbers give 0.5 - 0.25 + 2 = 2.25.
        h = L::add(L::sub(v, divide(L::sub(v, reset), tau)), x);
    }
    // A membrane exactly at the threshold fires, unlike in lif_forward, whose test is strict; NaN
    // does not fire.
    s = at_least(h, threshold);
    if constexpr (HardReset) {
        // s is 0 or 1, so for finite values this selects without a branch: the reset value after a
        // spike, else h.
        v = L::add(L::mul(s, reset), L::mul(L::sub(L::splat(1.0f), s), h));
    } else {
        // Keeps the overshoot: h = 1.25 with threshold 1 leaves 0.25.
        v = L::sub(h, L::mul(s, threshold));
    }
}

// One step for the features [d, d + width) of a row, on rows read and
// written in place (strided_rows.hpp); `v` holds the membranes before the
// step on entry and after its reset on return.
template <class L, bool DecayInput, bool HardReset>
inline void node_lanes(Index d, float *v, const char *x, const StepConstants &c, char *charged, char *spikes,
                       char *membranes) {
    // The arrays' rows are addressed in bytes, whereas v is indexed in floats.
    const Index at = d * float_size;
    typename L::vec vv = L::load(v + d), hv, sv;
    node_step<L, DecayInput, HardReset>(vv, L::load(x + at), c, hv, sv);
    L::store(v + d, vv);
    store_bytes(charged + at, hv);
    store_bytes(spikes + at, sv);
    store_bytes(membranes + at, vv);
}

template <bool DecayInput, bool HardReset>
void node_forward_with(const LifNodeProblem &p, float *state, float *rows) {
    const StepConstants c{p.tau, p.v_reset, p.threshold};
    const Index D = p.features;
    float *x_rows = rows, *charged_rows = rows + D, *spike_rows = rows + 2 * D, *membrane_rows = rows + 3 * D;
    // The buffer starts uninitialised, so each state row must be filled before step 0 reads it.
    for (Index b = 0; b < p.batch; ++b) {
        read_state_row(p.initial, b, D, state + b * D);
    }
    for (Index t = 0; t < p.steps; ++t) {
        for (Index b = 0; b < p.batch; ++b) {
            float *v = state + b * D;
            const char *x = readable_row(p.currents, b, t, D, x_rows);
            char *charged = writable_row(p.charged, b, t, charged_rows);
            char *spikes = writable_row(p.spikes, b, t, spike_rows);
            char *membranes = writable_row(p.membranes, b, t, membrane_rows);
            Index d = 0;
            for (; d + VectorLanes::width <= D; d += VectorLanes::width) {
                node_lanes<VectorLanes, DecayInput, HardReset>(d, v, x, c, charged, spikes, membranes);
            }
            // Takes the features left over from whole vectors: with D = 10 and width 8, features 8
            // and 9.
            for (; d < D; ++d) {
                node_lanes<PortableLanes, DecayInput, HardReset>(d, v, x, c, charged, spikes, membranes);
            }
            publish_row(p.charged, b, t, D, charged_rows);
            publish_row(p.spikes, b, t, D, spike_rows);
            publish_row(p.membranes, b, t, D, membrane_rows);
        }
    }
}

} // namespace

void lif_node_forward(const LifNodeProblem &problem) {
    const Index D = problem.features;
    // The membranes of every row, then four rows of scratch.
    std::unique_ptr<float[]> buffer(new float[static_cast<std::size_t>((problem.batch + 4) * D)]);
    // With batch 2 and D = 3, state takes floats 0 to 5 and the scratch rows 6 to 17.
    float *state = buffer.get(), *rows = buffer.get() + problem.batch * D;
    if (problem.decay_input) {
        problem.hard_reset ? node_forward_with<true, true>(problem, state, rows)
                           : node_forward_with<true, false>(problem, state, rows);
    } else {
        problem.hard_reset ? node_forward_with<false, true>(problem, state, rows)
                           : node_forward_with<false, false>(problem, state, rows);
    }
}

} // namespace nn
} // namespace snn
