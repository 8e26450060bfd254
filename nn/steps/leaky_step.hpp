// snntorch's Leaky: leaky integrate-and-fire neurons with a reset, in its
// order of operations. From the membrane m before a step (the initial state
// before the first), the reset r = H(m - threshold) is taken (a constant of
// the step: detached, as snntorch's Leaky has it by default), then
//
//     none:      m = decay*m + x[t]
//     subtract:  m = (decay*m + x[t]) - r*threshold
//     zero:      m = decay*((1 - r)*m) + x[t]
//
// and the step fires s[t] = H(m - threshold), H(v) = 1 where v > 0 (a
// membrane exactly at the threshold does not fire, NaN never does). Each is
// one float32 operation, operands in that order, none fused: bit for bit
// snntorch's float32 Leaky with decay clamped to [0, 1]. Outputs: the
// membranes, the spikes.
//
// Backwards, with the reset held, m[t] = a[t]*m[t-1] + x[t] - r[t]*threshold,
// a[t] = decay (none, subtract) or decay*(1 - r[t]) (zero). With share[t] the
// surrogate's share of dL/ds[t] at m[t] - threshold and local[t] = dL/dm[t]
// + share[t] (either 0 where absent), lam[t] = local[t] + a[t+1]*lam[t+1]:
//
//     dL/dx[t]      = lam[t]
//     dL/dinitial   = a[0]*lam[0]                      (carried out of step 0)
//     dL/ddecay     = sum of lam[t]*m[t-1], or lam[t]*((1 - r[t])*m[t-1]) (zero)
//     dL/dthreshold = sum of -(r[t]*lam[t]) (subtract only), then -share[t]
//
// with m[-1] = initial, r[t] = s[t-1] and r[0] = H(initial - threshold).
// Each product one float32 operation; the sums float64 (neuron_backward.hpp
// gives their order), each rounded to float32 once by the binding.
#pragma once

#include "nn/neuron_settings.hpp"

namespace snn {
namespace nn {

struct LeakySettings {
    LifReset reset;
    const float *decay;      // (D,), contiguous, each in [0, 1]
    const float *threshold;  // (D,), contiguous

    static LeakySettings read(NeuronArguments &a) {
        const LifReset reset = read_lif_reset(a);
        const float *decay = a.per_neuron("decay", ValueRule::unit_interval);
        return {reset, decay, a.per_neuron("threshold", ValueRule::finite)};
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
struct LeakyStep {
    static constexpr int states = 1;
    static constexpr int outputs = 2;  // membranes, spikes
    static constexpr int spike_output = 1;
    static constexpr int adjoints = 1;
    static constexpr int sums = 2;  // decay, threshold
    static constexpr unsigned saved_now = output_bit(0);
    static constexpr unsigned saved_before = output_bit(0) | output_bit(1);
    static constexpr const char *state_names[] = {"membrane"};
    static constexpr const char *output_names[] = {"membranes", "spikes"};

    const float *decay;
    const float *threshold;

    explicit LeakyStep(const LeakySettings &s) : decay(s.decay), threshold(s.threshold) {}

    template <class L>
    struct Constants {
        typename L::vec decay, threshold;
    };

    template <class L>
    Constants<L> constants(Index d) const {
        return {L::load(decay + d), L::load(threshold + d)};
    }

    template <class L, class V = typename L::vec>
    void forward(const Constants<L> &c, V (&state)[states], V x, V (&out)[outputs]) const {
        const V m = state[0];
        const V r = heaviside(L::sub(m, c.threshold));
        V next;
        if constexpr (Reset == LifReset::none) {
            next = L::add(L::mul(c.decay, m), x);
        } else if constexpr (Reset == LifReset::subtract) {
            next = L::sub(L::add(L::mul(c.decay, m), x), L::mul(r, c.threshold));
        } else {
            next = L::add(L::mul(c.decay, L::mul(L::sub(L::splat(1.0f), r), m)), x);
        }
        state[0] = next;
        out[0] = next;
        out[1] = heaviside(L::sub(next, c.threshold));
    }

    template <class L, class V = typename L::vec>
    void before_first(const Constants<L> &c, const V (&initial)[states], V (&before)[outputs]) const {
        before[0] = initial[0];
        before[1] = heaviside(L::sub(initial[0], c.threshold));
    }

    template <class L, class Surrogate, class V = typename L::vec>
    V backward(const Constants<L> &c, const Surrogate &surrogate, const V (&now)[outputs], const V (&before)[outputs],
               const V (&grads)[outputs], V (&carried)[adjoints], const SumsAt &sums_at) const {
        V local = grads[0];
        V share = L::splat(0.0f);
        if constexpr (Surrogate::present) {
            share = surrogate.template share<L>(grads[1], L::sub(now[0], c.threshold));
            local = L::add(local, share);
        }
        const V lam = L::add(local, carried[0]);
        const V m = before[0];
        if constexpr (Reset == LifReset::zero) {
            const V kept = L::sub(L::splat(1.0f), before[1]);
            add_sum(sums_at, 0, L::mul(lam, L::mul(kept, m)));
            carried[0] = L::mul(L::mul(lam, c.decay), kept);
        } else {
            add_sum(sums_at, 0, L::mul(lam, m));
            carried[0] = L::mul(lam, c.decay);
            if constexpr (Reset == LifReset::subtract) {
                add_sum(sums_at, 1, L::sub(L::splat(0.0f), L::mul(before[1], lam)));
            }
        }
        if constexpr (Surrogate::present) {
            add_sum(sums_at, 1, L::sub(L::splat(0.0f), share));
        }
        return lam;
    }

    template <class L, class V = typename L::vec>
    void initial_gradient(const Constants<L> &, const V (&carried)[adjoints], V (&grad_initial)[states]) const {
        grad_initial[0] = carried[0];
    }
};

// Calls run(step) with the step of `settings`' reset, each a type of its own.
template <class Run>
inline void with_step(const LeakySettings &settings, Run &&run) {
    switch (settings.reset) {
    case LifReset::none:
        return run(LeakyStep<LifReset::none>{settings});
    case LifReset::subtract:
        return run(LeakyStep<LifReset::subtract>{settings});
    case LifReset::zero:
        return run(LeakyStep<LifReset::zero>{settings});
    }
}

} // namespace
} // namespace nn
} // namespace snn
#endif
