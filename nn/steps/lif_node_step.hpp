// spikingjelly's LIFNode and IFNode: each step charges, fires and resets, the
// reset within the step. From v (the initial state before the first step):
//
//     h = v + (x[t] - (v - v_reset)) / tau      (LIFNode, decay_input)
//     h = v - (v - v_reset) / tau + x[t]        (LIFNode, otherwise)
//     h = v + x[t]                              (IFNode: no leak)
//     s = 1 where h >= threshold, else 0        (a membrane at the threshold fires)
//     v = h - s*threshold                       (soft reset: v_reset is 0 in the charge)
//     v = s*v_reset + (1 - s)*h                 (hard reset)
//
// each one float32 operation with its operands in that order, none fused:
// spikingjelly's CPU float32 paths (its `_ops/lif/cpu.py`, `_ops/if_/cpu.py`),
// so that spikes and membranes are bit for bit its own. Outputs: h, the
// spikes, v.
//
// Backwards, with the reset held (spikingjelly's detach_reset=True): h[t] =
// c*v[t-1] + e*x[t] + const, c = 1 - 1/tau (formed in float32; 1 without
// leak), e = 1/tau (decay_input) or 1; with local[t] the surrogate's share of dL/ds[t] at
// h[t] - threshold (0 where absent) and grad_v[t] = dL/dv[t]:
//
//     mu[t]  = grad_v[t] + c*eta[t+1]            (eta[T] = 0)
//     eta[t] = local[t] + k[t]*mu[t]             k[t] = 1 (soft) or 1 - s[t] (hard)
//     dL/dx[t] = eta[t]/tau (decay_input) or eta[t];  dL/dinitial = c*eta[0]
//     sum 0: the soft reset's share of dL/dthreshold, -(s[t]*mu[t]) (none for hard)
#pragma once

#include "nn/neuron_settings.hpp"

namespace snn {
namespace nn {

// spikingjelly's LIFNode, and its IFNode (tau None: the charge h = v + x, no
// leak). One number each for all neurons; v_reset None: the soft reset,
// which subtracts the threshold.
struct LifNodeSettings {
    float tau;  // > 1
    bool leak;
    bool decay_input;
    bool hard_reset;  // reset to v_reset; else subtract the threshold
    float v_reset;    // 0 for the soft reset
    float threshold;

    static LifNodeSettings read(NeuronArguments &a) {
        LifNodeSettings s{};
        s.leak = a.given("tau");
        s.tau = s.leak ? a.number("tau", ValueRule::above_one) : 2.0f;
        s.decay_input = a.flag("decay_input");
        s.threshold = a.number("v_threshold", ValueRule::finite);
        s.hard_reset = a.given("v_reset");
        s.v_reset = s.hard_reset ? a.number("v_reset", ValueRule::finite) : 0.0f;
        return s;
    }
};

} // namespace nn
} // namespace snn

#if defined(QUORVEL_KERNEL)
#include "nn/neuron_step.hpp"

namespace snn {
namespace nn {
namespace {

// spikingjelly's reset within the step, from the charged membrane h and its spike s: v = s*v_reset
// + (1 - s)*h (hard) or h - s*threshold (soft), in its order (LIFNode's and ParametricLIFNode's).
template <class L, bool HardReset, class V = typename L::vec>
inline V reset_within_step(V h, V s, V v_reset, V threshold) {
    if constexpr (HardReset) {
        return L::add(L::mul(s, v_reset), L::mul(L::sub(L::splat(1.0f), s), h));
    } else {
        return L::sub(h, L::mul(s, threshold));
    }
}

// How a step charges: the three lines of h above.
enum class Charge { decay_input, decay_state, integrate };

template <Charge Charging, bool HardReset>
struct LifNodeStep {
    static constexpr int states = 1;
    static constexpr int outputs = 3;  // h (charged), spikes, v (after the reset)
    static constexpr int spike_output = 1;
    static constexpr int adjoints = 1;
    static constexpr int sums = 1;  // the soft reset's share of dL/dthreshold
    static constexpr unsigned saved_now = output_bit(0) | output_bit(1);
    static constexpr unsigned saved_before = 0;
    static constexpr bool scalar_sums = true;  // the threshold is one number for all neurons
    static constexpr const char *state_names[] = {"membrane"};
    static constexpr const char *output_names[] = {"charged", "spikes", "membranes"};

    float tau, v_reset, threshold, carry;

    explicit LifNodeStep(const LifNodeSettings &s)
        : tau(s.tau), v_reset(s.v_reset), threshold(s.threshold), carry(s.leak ? 1.0f - 1.0f / s.tau : 1.0f) {}

    template <class L>
    struct Constants {
        typename L::vec tau, v_reset, threshold;
    };

    template <class L>
    Constants<L> constants(Index) const {
        return {L::splat(tau), L::splat(v_reset), L::splat(threshold)};
    }

    template <class L, class V = typename L::vec>
    void forward(const Constants<L> &c, V (&state)[states], V x, V (&out)[outputs]) const {
        const V v = state[0];
        V h;
        if constexpr (Charging == Charge::decay_input) {
            h = L::add(v, divide(L::sub(x, L::sub(v, c.v_reset)), c.tau));
        } else if constexpr (Charging == Charge::decay_state) {
            h = L::add(L::sub(v, divide(L::sub(v, c.v_reset), c.tau)), x);
        } else {
            h = L::add(v, x);
        }
        const V s = at_least(h, c.threshold);
        const V next = reset_within_step<L, HardReset>(h, s, c.v_reset, c.threshold);
        state[0] = next;
        out[0] = h;
        out[1] = s;
        out[2] = next;
    }

    template <class L, class V = typename L::vec>
    void before_first(const Constants<L> &, const V (&)[states], V (&)[outputs]) const {}

    template <class L, class Surrogate, class V = typename L::vec>
    V backward(const Constants<L> &c, const Surrogate &surrogate, const V (&now)[outputs], const V (&)[outputs],
               const V (&grads)[outputs], V (&carried)[adjoints], const SumsAt &sums_at) const {
        const V mu = L::add(grads[2], L::mul(L::splat(carry), carried[0]));
        const V s = now[1];
        V kept = mu;
        if constexpr (HardReset) {
            kept = L::mul(L::sub(L::splat(1.0f), s), mu);
        } else {
            add_sum(sums_at, 0, L::sub(L::splat(0.0f), L::mul(s, mu)));
        }
        V local = L::splat(0.0f);
        if constexpr (Surrogate::present) {
            local = surrogate.template share<L>(grads[1], L::sub(now[0], c.threshold));
        }
        const V eta = L::add(local, kept);
        carried[0] = eta;
        if constexpr (Charging == Charge::decay_input) {
            return divide(eta, c.tau);
        } else {
            return eta;
        }
    }

    template <class L, class V = typename L::vec>
    void initial_gradient(const Constants<L> &, const V (&carried)[adjoints], V (&grad_initial)[states]) const {
        grad_initial[0] = L::mul(L::splat(carry), carried[0]);
    }
};

template <Charge Charging, class Run>
inline void with_lif_node_reset(const LifNodeSettings &settings, Run &&run) {
    return settings.hard_reset ? run(LifNodeStep<Charging, true>{settings}) : run(LifNodeStep<Charging, false>{settings});
}

template <class Run>
inline void with_step(const LifNodeSettings &settings, Run &&run) {
    if (!settings.leak) {
        return with_lif_node_reset<Charge::integrate>(settings, run);
    }
    return settings.decay_input ? with_lif_node_reset<Charge::decay_input>(settings, run)
                                : with_lif_node_reset<Charge::decay_state>(settings, run);
}

} // namespace
} // namespace nn
} // namespace snn
#endif
