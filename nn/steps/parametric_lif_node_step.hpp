// spikingjelly's ParametricLIFNode (PLIF): LIFNode whose 1/tau is learned,
// q = sigmoid(w), formed in float32 by the caller. From v (the initial state
// before the first step), each step charges, fires and resets:
//
//     f = x[t] - (v - v_reset)                  (decay_input)
//     f = -(v - v_reset)                        (otherwise)
//     h = v + f*q                               (decay_input)
//     h = (v - (v - v_reset)*q) + x[t]          (otherwise)
//     s = 1 where h >= threshold, else 0
//     v = h - s*threshold                       (soft reset: v_reset 0 in the charge)
//     v = s*v_reset + (1 - s)*h                 (hard reset)
//
// each one float32 operation with its operands in that order, none fused:
// spikingjelly's CPU float32 path (its `_ops/plif/cpu.py`), so that spikes and
// membranes are bit for bit its own. Outputs: h, the spikes, v, and f (what
// the backward's dL/dq reads: f*q is h's share of q).
//
// Backwards, with the reset held (spikingjelly's detach_reset=True), its
// order: with share[t] the surrogate's share of dL/ds[t] at h[t] - threshold
// and carry[t+1] the adjoint of v[t] from the step after (0 after the last),
//
//     gh[t]    = share[t] + k[t]*(dL/dv[t] + carry[t+1])   k = 1 (soft), 1 - s[t] (hard)
//     dL/dx[t] = gh[t]*q (decay_input) or gh[t]
//     carry[t] = gh[t] - gh[t]*q;  dL/dinitial = carry[0]
//     sum 0:     dL/dq, the sum of gh[t]*f[t] over every row, step and neuron
#pragma once

#include "nn/neuron_settings.hpp"
#include "nn/steps/lif_node_step.hpp"  // reset_within_step

namespace snn {
namespace nn {

// One number each for all neurons; v_reset None: the soft reset.
struct ParametricLifNodeSettings {
    float reciprocal_tau;  // q = sigmoid(w), in [0, 1]
    bool decay_input;
    bool hard_reset;
    float v_reset;  // 0 for the soft reset
    float threshold;

    static ParametricLifNodeSettings read(NeuronArguments &a) {
        ParametricLifNodeSettings s{};
        s.reciprocal_tau = a.number("reciprocal_tau", ValueRule::unit_interval);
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

template <bool DecayInput, bool HardReset>
struct ParametricLifNodeStep {
    static constexpr int states = 1;
    static constexpr int outputs = 4;  // h (charged), spikes, v (after the reset), f
    static constexpr int spike_output = 1;
    static constexpr int adjoints = 1;
    static constexpr int sums = 1;  // dL/dq
    static constexpr unsigned saved_now = output_bit(0) | output_bit(1) | output_bit(3);
    static constexpr unsigned saved_before = 0;
    static constexpr bool scalar_sums = true;  // q is one number for all neurons
    static constexpr const char *state_names[] = {"membrane"};
    static constexpr const char *output_names[] = {"charged", "spikes", "membranes", "drive"};

    float q, v_reset, threshold;

    explicit ParametricLifNodeStep(const ParametricLifNodeSettings &s)
        : q(s.reciprocal_tau), v_reset(s.v_reset), threshold(s.threshold) {}

    template <class L>
    struct Constants {
        typename L::vec q, v_reset, threshold;
    };

    template <class L>
    Constants<L> constants(Index) const {
        return {L::splat(q), L::splat(v_reset), L::splat(threshold)};
    }

    template <class L, class V = typename L::vec>
    void forward(const Constants<L> &c, V (&state)[states], V x, V (&out)[outputs]) const {
        const V v = state[0];
        const V above_reset = L::sub(v, c.v_reset);
        V f, h;
        if constexpr (DecayInput) {
            f = L::sub(x, above_reset);
            h = L::add(v, L::mul(f, c.q));
        } else {
            f = L::sub(L::splat(-0.0f), above_reset);  // -(v - v_reset), zeros' signs included
            h = L::add(L::sub(v, L::mul(above_reset, c.q)), x);
        }
        const V s = at_least(h, c.threshold);
        const V next = reset_within_step<L, HardReset>(h, s, c.v_reset, c.threshold);
        state[0] = next;
        out[0] = h;
        out[1] = s;
        out[2] = next;
        out[3] = f;
    }

    template <class L, class V = typename L::vec>
    void before_first(const Constants<L> &, const V (&)[states], V (&)[outputs]) const {}

    template <class L, class Surrogate, class V = typename L::vec>
    V backward(const Constants<L> &c, const Surrogate &surrogate, const V (&now)[outputs], const V (&)[outputs],
               const V (&grads)[outputs], V (&carried)[adjoints], const SumsAt &sums_at) const {
        V kept = L::add(grads[2], carried[0]);
        if constexpr (HardReset) {
            kept = L::mul(L::sub(L::splat(1.0f), now[1]), kept);
        }
        V gh = kept;
        if constexpr (Surrogate::present) {
            gh = L::add(surrogate.template share<L>(grads[1], L::sub(now[0], c.threshold)), kept);
        }
        add_sum(sums_at, 0, L::mul(gh, now[3]));
        carried[0] = L::sub(gh, L::mul(gh, c.q));
        if constexpr (DecayInput) {
            return L::mul(gh, c.q);
        } else {
            return gh;
        }
    }

    template <class L, class V = typename L::vec>
    void initial_gradient(const Constants<L> &, const V (&carried)[adjoints], V (&grad_initial)[states]) const {
        grad_initial[0] = carried[0];
    }
};

template <bool DecayInput, class Run>
inline void with_parametric_lif_node_reset(const ParametricLifNodeSettings &settings, Run &&run) {
    return settings.hard_reset ? run(ParametricLifNodeStep<DecayInput, true>{settings})
                               : run(ParametricLifNodeStep<DecayInput, false>{settings});
}

template <class Run>
inline void with_step(const ParametricLifNodeSettings &settings, Run &&run) {
    return settings.decay_input ? with_parametric_lif_node_reset<true>(settings, run)
                                : with_parametric_lif_node_reset<false>(settings, run);
}

} // namespace
} // namespace nn
} // namespace snn
#endif
