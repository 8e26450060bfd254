// norse's LSNN (its lsnn_feed_forward_step): a current-based LIF whose
// threshold b adapts, growing by beta after each spike and relaxing to v_th.
// Three states, the membrane v, the synaptic current i and the threshold b
// (norse's initial state: v_leak, 0, v_th). From them, each step
//
//     u = v + mem_rate*((v_leak - v) + i)       mem_rate   = dt*tau_mem_inv
//     c = i + syn_rate*i                        syn_rate   = -dt*tau_syn_inv
//     a = b + adapt_rate*(v_th - b)             adapt_rate = dt*tau_adapt_inv
//     z = H(u - a)                              (H(v) = 1 where v > 0)
//     v = (1 - z)*u + z*v_reset
//     b = a + z*beta
//     i = c + x[t]                              (the input arrives after the step, as in norse)
//
// each one float32 operation, operands in that order, none fused, the rates
// formed in float32 by the caller as norse forms them: bit for bit norse's
// float32 forward. Outputs: z, v, i, b.
//
// Backwards, the reset of v is held constant, as the other neurons hold it;
// the adaptation is not: b = a + z*beta keeps z's surrogate gradient, so the
// loss reaches the membranes through the thresholds the spikes raised, which
// is how an adaptive neuron learns over long spans. With sigma' the
// surrogate's derivative at e = u - a, and the adjoints from step t+1:
//
//     g_v = dL/dv[t] + (mu_v[t+1] - mem_rate*mu_v[t+1])
//     g_i = dL/di[t] + (mem_rate*mu_v[t+1] + (g_i[t+1] + syn_rate*g_i[t+1]))
//     g_b = dL/db[t] + (mu_b[t+1] - adapt_rate*mu_b[t+1])
//     share = sigma'(e) * (dL/dz[t] + beta*g_b)
//     mu_v = (1 - z)*g_v + share                (dL/du)
//     mu_b = g_b - share                        (dL/da)
//     dL/dx[t] = g_i
//
// and dL/dinitial is what step 0 passes back: (mu_v - mem_rate*mu_v,
// mem_rate*mu_v + (g_i + syn_rate*g_i), mu_b - adapt_rate*mu_b). So the
// surrogate is applied wherever a gradient reaches z or b, not only where
// dL/dz is given (the binding hands a zero dL/dz when it has none), and the
// "given" route, whose dL/dz already holds dL/de, does not apply. The
// constants are norse's LSNNParameters, not learned: no sums.
#pragma once

#include "nn/neuron_settings.hpp"

namespace snn {
namespace nn {

// norse's LSNN; each array (D,), contiguous, the rates formed by the caller
// in float32: dt*tau_mem_inv, -dt*tau_syn_inv, dt*tau_adapt_inv.
struct LsnnSettings {
    const float *mem_rate;
    const float *syn_rate;
    const float *adapt_rate;
    const float *v_leak;
    const float *v_th;
    const float *v_reset;
    const float *beta;

    static LsnnSettings read(NeuronArguments &a) {
        LsnnSettings s{};
        s.mem_rate = a.per_neuron("mem_rate", ValueRule::finite);
        s.syn_rate = a.per_neuron("syn_rate", ValueRule::finite);
        s.adapt_rate = a.per_neuron("adapt_rate", ValueRule::finite);
        s.v_leak = a.per_neuron("v_leak", ValueRule::finite);
        s.v_th = a.per_neuron("v_th", ValueRule::finite);
        s.v_reset = a.per_neuron("v_reset", ValueRule::finite);
        s.beta = a.per_neuron("beta", ValueRule::finite);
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

struct LsnnStep {
    static constexpr int states = 3;   // v, i, b
    static constexpr int outputs = 4;  // z, v, i, b
    static constexpr int spike_output = 0;
    static constexpr int adjoints = 3;  // to v, i, b of the step before
    static constexpr int sums = 0;
    static constexpr unsigned saved_now = output_bit(0);
    static constexpr unsigned saved_before = output_bit(1) | output_bit(2) | output_bit(3);
    static constexpr bool surrogate_always = true;  // the thresholds' gradient goes through it too
    static constexpr const char *state_names[] = {"membrane", "synaptic", "threshold"};
    static constexpr const char *output_names[] = {"spikes", "membranes", "synaptic", "thresholds"};

    const LsnnSettings &s;

    explicit LsnnStep(const LsnnSettings &settings) : s(settings) {}

    template <class L>
    struct Constants {
        typename L::vec mem_rate, syn_rate, adapt_rate, v_leak, v_th, v_reset, beta;
    };

    template <class L>
    Constants<L> constants(Index d) const {
        return {L::load(s.mem_rate + d), L::load(s.syn_rate + d), L::load(s.adapt_rate + d), L::load(s.v_leak + d),
                L::load(s.v_th + d),     L::load(s.v_reset + d),  L::load(s.beta + d)};
    }

    // u and a from the states before the step, the same operations forwards and backwards.
    template <class L, class V = typename L::vec>
    static V charged(const Constants<L> &c, V v, V i) {
        return L::add(v, L::mul(c.mem_rate, L::add(L::sub(c.v_leak, v), i)));
    }
    template <class L, class V = typename L::vec>
    static V relaxed(const Constants<L> &c, V b) {
        return L::add(b, L::mul(c.adapt_rate, L::sub(c.v_th, b)));
    }

    template <class L, class V = typename L::vec>
    void forward(const Constants<L> &c, V (&state)[states], V x, V (&out)[outputs]) const {
        const V u = charged<L>(c, state[0], state[1]);
        const V decayed = L::add(state[1], L::mul(c.syn_rate, state[1]));
        const V a = relaxed<L>(c, state[2]);
        const V z = heaviside(L::sub(u, a));
        state[0] = L::add(L::mul(L::sub(L::splat(1.0f), z), u), L::mul(z, c.v_reset));
        state[2] = L::add(a, L::mul(z, c.beta));
        state[1] = L::add(decayed, x);
        out[0] = z;
        out[1] = state[0];
        out[2] = state[1];
        out[3] = state[2];
    }

    template <class L, class V = typename L::vec>
    void before_first(const Constants<L> &, const V (&initial)[states], V (&before)[outputs]) const {
        before[1] = initial[0];
        before[2] = initial[1];
        before[3] = initial[2];
    }

    template <class L, class Surrogate, class V = typename L::vec>
    V backward(const Constants<L> &c, const Surrogate &surrogate, const V (&now)[outputs], const V (&before)[outputs],
               const V (&grads)[outputs], V (&carried)[adjoints], const SumsAt &) const {
        const V grad_v = L::add(grads[1], carried[0]);
        const V grad_i = L::add(grads[2], carried[1]);
        const V grad_b = L::add(grads[3], carried[2]);
        V share = L::splat(0.0f);
        if constexpr (Surrogate::present) {
            const V excess = L::sub(charged<L>(c, before[1], before[2]), relaxed<L>(c, before[3]));
            share = surrogate.template share<L>(L::add(grads[0], L::mul(c.beta, grad_b)), excess);
        }
        const V mu_v = L::add(L::mul(L::sub(L::splat(1.0f), now[0]), grad_v), share);
        const V mu_b = L::sub(grad_b, share);
        carried[0] = L::sub(mu_v, L::mul(c.mem_rate, mu_v));
        carried[1] = L::add(L::mul(c.mem_rate, mu_v), L::add(grad_i, L::mul(c.syn_rate, grad_i)));
        carried[2] = L::sub(mu_b, L::mul(c.adapt_rate, mu_b));
        return grad_i;
    }

    template <class L, class V = typename L::vec>
    void initial_gradient(const Constants<L> &, const V (&carried)[adjoints], V (&grad_initial)[states]) const {
        grad_initial[0] = carried[0];
        grad_initial[1] = carried[1];
        grad_initial[2] = carried[2];
    }
};

template <class Run>
inline void with_step(const LsnnSettings &settings, Run &&run) {
    return run(LsnnStep{settings});
}

} // namespace
} // namespace nn
} // namespace snn
#endif
