// snntorch's Synaptic: a current-based leaky integrate-and-fire neuron with
// two states, the synaptic current i and the membrane m, in its order of
// operations. From the states before a step (the initial ones before the
// first), the reset r = H(m - threshold) is taken (detached, as snntorch has
// it), then
//
//     i = alpha*i + x[t]
//     c = beta*m + i
//     none:      m = c
//     subtract:  m = c - r*threshold
//     zero:      m = c - c*r             (snntorch resets the membrane only)
//
// and the step fires s[t] = H(m - threshold), H(v) = 1 where v > 0. Each is
// one float32 operation, operands in that order, none fused: bit for bit
// snntorch's float32 Synaptic with alpha and beta clamped to [0, 1].
// Outputs: the synaptic currents, the membranes, the spikes.
//
// Backwards, with the reset held: k[t] = 1 - r[t] (zero) or 1, share[t] the
// surrogate's share of dL/ds[t] at m[t] - threshold, and from t = T-1 down
// (both carried adjoints zero past the last step):
//
//     lam_m[t] = dL/dm[t] + share[t] + beta*mu[t+1]     mu[t] = k[t]*lam_m[t]
//     lam_i[t] = dL/di[t] + mu[t] + alpha*lam_i[t+1]
//     dL/dx[t] = lam_i[t]
//     dL/dinitial: i, alpha*lam_i[0]; m, beta*mu[0]     (carried out of step 0)
//     dL/dalpha = sum of lam_i[t]*i[t-1];  dL/dbeta = sum of mu[t]*m[t-1]
//     dL/dthreshold = sum of -(r[t]*lam_m[t]) (subtract only), then -share[t]
//
// with i[-1], m[-1] the initial states, r[t] = s[t-1], r[0] = H(m[-1] -
// threshold). Each product one float32 operation; the sums float64
// (neuron_backward.hpp gives their order).
#pragma once

#include "nn/neuron_settings.hpp"

namespace snn {
namespace nn {

struct SynapticSettings {
    LifReset reset;
    const float *alpha;      // (D,), contiguous, each in [0, 1]
    const float *beta;       // (D,), contiguous, each in [0, 1]
    const float *threshold;  // (D,), contiguous

    static SynapticSettings read(NeuronArguments &a) {
        const LifReset reset = read_lif_reset(a);
        const float *alpha = a.per_neuron("alpha", ValueRule::unit_interval);
        const float *beta = a.per_neuron("beta", ValueRule::unit_interval);
        return {reset, alpha, beta, a.per_neuron("threshold", ValueRule::finite)};
    }
};

} // namespace nn
} // namespace snn

#if defined(QUORVEL_KERNEL)
#include "nn/neuron_step.hpp"

namespace snn {
namespace nn {
namespace {

template <LifReset Reset>
struct SynapticStep {
    static constexpr int states = 2;   // the synaptic current, the membrane
    static constexpr int outputs = 3;  // synaptic currents, membranes, spikes
    static constexpr int spike_output = 2;
    static constexpr int adjoints = 2;  // beta*mu, alpha*lam_i: what step t receives from t+1
    static constexpr int sums = 3;      // alpha, beta, threshold
    static constexpr unsigned saved_now = output_bit(1);
    static constexpr unsigned saved_before = output_bit(0) | output_bit(1) | output_bit(2);
    static constexpr const char *state_names[] = {"synaptic", "membrane"};
    static constexpr const char *output_names[] = {"synaptic", "membranes", "spikes"};

    const float *alpha;
    const float *beta;
    const float *threshold;

    explicit SynapticStep(const SynapticSettings &s) : alpha(s.alpha), beta(s.beta), threshold(s.threshold) {}

    template <class L>
    struct Constants {
        typename L::vec alpha, beta, threshold;
    };

    template <class L>
    Constants<L> constants(Index d) const {
        return {L::load(alpha + d), L::load(beta + d), L::load(threshold + d)};
    }

    template <class L, class V = typename L::vec>
    void forward(const Constants<L> &c, V (&state)[states], V x, V (&out)[outputs]) const {
        const V r = heaviside(L::sub(state[1], c.threshold));
        const V current = L::add(L::mul(c.alpha, state[0]), x);
        const V charged = L::add(L::mul(c.beta, state[1]), current);
        V next = charged;
        if constexpr (Reset == LifReset::subtract) {
            next = L::sub(charged, L::mul(r, c.threshold));
        } else if constexpr (Reset == LifReset::zero) {
            next = L::sub(charged, L::mul(charged, r));
        }
        state[0] = current;
        state[1] = next;
        out[0] = current;
        out[1] = next;
        out[2] = heaviside(L::sub(next, c.threshold));
    }

    template <class L, class V = typename L::vec>
    void before_first(const Constants<L> &c, const V (&initial)[states], V (&before)[outputs]) const {
        before[0] = initial[0];
        before[1] = initial[1];
        before[2] = heaviside(L::sub(initial[1], c.threshold));
    }

    template <class L, class Surrogate, class V = typename L::vec>
    V backward(const Constants<L> &c, const Surrogate &surrogate, const V (&now)[outputs], const V (&before)[outputs],
               const V (&grads)[outputs], V (&carried)[adjoints], const SumsAt &sums_at) const {
        V local = grads[1];
        V share = L::splat(0.0f);
        if constexpr (Surrogate::present) {
            share = surrogate.template share<L>(grads[2], L::sub(now[1], c.threshold));
            local = L::add(local, share);
        }
        const V lam_m = L::add(local, carried[0]);
        V mu = lam_m;
        if constexpr (Reset == LifReset::zero) {
            mu = L::mul(L::sub(L::splat(1.0f), before[2]), lam_m);
        }
        const V lam_i = L::add(L::add(grads[0], mu), carried[1]);
        add_sum(sums_at, 0, L::mul(lam_i, before[0]));
        add_sum(sums_at, 1, L::mul(mu, before[1]));
        if constexpr (Reset == LifReset::subtract) {
            add_sum(sums_at, 2, L::sub(L::splat(0.0f), L::mul(before[2], lam_m)));
        }
        if constexpr (Surrogate::present) {
            add_sum(sums_at, 2, L::sub(L::splat(0.0f), share));
        }
        carried[0] = L::mul(c.beta, mu);
        carried[1] = L::mul(c.alpha, lam_i);
        return lam_i;
    }

    template <class L, class V = typename L::vec>
    void initial_gradient(const Constants<L> &, const V (&carried)[adjoints], V (&grad_initial)[states]) const {
        grad_initial[0] = carried[1];
        grad_initial[1] = carried[0];
    }
};

// Calls run(step) with the step of `settings`' reset, each a type of its own.
template <class Run>
inline void with_step(const SynapticSettings &settings, Run &&run) {
    switch (settings.reset) {
    case LifReset::none:
        return run(SynapticStep<LifReset::none>{settings});
    case LifReset::subtract:
        return run(SynapticStep<LifReset::subtract>{settings});
    case LifReset::zero:
        return run(SynapticStep<LifReset::zero>{settings});
    }
}

} // namespace
} // namespace nn
} // namespace snn
#endif
