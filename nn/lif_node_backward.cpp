/*
 * Walks the steps from last to first, turning the gradients that reach each step's membranes into
 * those of the input, the initial membranes and the threshold. The entry point turns two flags
 * into template arguments, node_backward_with lines up the rows, and node_backward_lanes does the
 * arithmetic, by vectors and then by single features. The eta buffer links a step to the one after
 * it, so time must run backwards; batch rows share only the threshold sums.
 */
#include "nn/lif_node_backward.hpp"

#include <vector>

#include "nn/baseline_lanes.hpp"
#include "nn/float64_sums.hpp"
#include "nn/strided_rows.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;

struct NodeStepRows {
    const char *local;   // dL/ds[t] * surrogate'
    const char *grad_v;  // dL/dv[t]
    const char *spikes;  // s[t]
    char *grad;          // out: dL/dx[t]
};

// One step for the features [d, d + width) of a row; `eta` holds eta[t+1]
// on entry and eta[t] on return.
template <class L, bool DecayInput, bool HardReset>
inline void node_backward_lanes(Index d, const NodeStepRows &r, float *eta, float carry, float tau,
                                double *threshold_sums) {
    using V = typename L::vec;
    const Index at = d * float_size;
    // eta still holds the later step's value here, so this read must precede the store at the end.
    // With carry 0.5, grad_v 1 and eta 4, mu is 3.
    const V mu = L::add(L::load(r.grad_v + at), L::mul(L::splat(carry), L::load(eta + d)));
    const V s = L::load(r.spikes + at);
    V kept = mu;
    if constexpr (HardReset) {
        // A neuron that fired was set to a constant, so a finite mu stops here (s = 1 keeps 0);
        // the threshold gets no term.
        kept = L::mul(L::sub(L::splat(1.0f), s), mu);
    } else {
        // The soft reset took s*threshold off the membrane, hence the minus sign: s = 1 and mu = 3
        // add -3.
        add_terms(threshold_sums + d, L::sub(L::splat(0.0f), L::mul(s, mu)));
    }
    const V here = L::add(L::load(r.local + at), kept);
    if constexpr (DecayInput) {
        store_bytes(r.grad + at, divide(here, L::splat(tau)));
    } else {
        store_bytes(r.grad + at, here);
    }
    // Stored before any division by tau, because the recurrence runs through the charged membrane
    // and not the input.
    L::store(eta + d, here);
}

template <bool DecayInput, bool HardReset>
void node_backward_with(const LifNodeBackwardProblem &p) {
    const Index B = p.batch, D = p.features;
    const float inverse_tau = 1.0f / p.tau;
    // The membrane's weight from one step to the next: tau = 4 gives 0.75, and tau = 1 gives 0,
    // which cuts the link between steps.
    const float carry = 1.0f - inverse_tau;
    // eta[t+1] per chain (0 beyond the last step), then a row of scratch for each of the step's rows.
    std::vector<float> eta(static_cast<std::size_t>(B * D), 0.0f);
    std::vector<float> scratch(4 * static_cast<std::size_t>(D));
    float *local_rows = scratch.data(), *grad_v_rows = local_rows + D, *spike_rows = grad_v_rows + D;
    float *grad_rows = spike_rows + D;
    // Starting from -0.0 leaves the first term unchanged, even a negative zero.
    std::vector<double> threshold_sums(static_cast<std::size_t>(D), -0.0);
    for (Index t = p.steps - 1; t >= 0; --t) {
        for (Index b = 0; b < B; ++b) {
            const NodeStepRows r{readable_row(p.local, b, t, D, local_rows), readable_row(p.grad_v, b, t, D, grad_v_rows),
                                 readable_row(p.spikes, b, t, D, spike_rows),
                                 writable_row(p.grad_currents, b, t, grad_rows)};
            float *row_eta = eta.data() + b * D;
            Index d = 0;
            for (; d + VectorLanes::width <= D; d += VectorLanes::width) {
                node_backward_lanes<VectorLanes, DecayInput, HardReset>(d, r, row_eta, carry, p.tau,
                                                                        threshold_sums.data());
            }
            for (; d < D; ++d) {
                node_backward_lanes<PortableLanes, DecayInput, HardReset>(d, r, row_eta, carry, p.tau,
                                                                          threshold_sums.data());
            }
            publish_row(p.grad_currents, b, t, D, grad_rows);
        }
    }
    for (Index i = 0; i < B * D; ++i) {
        // After step 0 eta holds eta[0]; one more carry takes it back to the initial membrane.
        p.grad_initial[i] = carry * eta[static_cast<std::size_t>(i)];
    }
    double total = -0.0;
    for (double sum : threshold_sums) {
        total = scan::ordered_add(total, sum);
    }
    *p.threshold_sum = total;
}

} // namespace

void lif_node_backward(const LifNodeBackwardProblem &problem) {
    if (problem.decay_input) {
        return problem.hard_reset ? node_backward_with<true, true>(problem) : node_backward_with<true, false>(problem);
    }
    return problem.hard_reset ? node_backward_with<false, true>(problem) : node_backward_with<false, false>(problem);
}

} // namespace nn
} // namespace snn
