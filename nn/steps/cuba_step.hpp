// norse's current-based neurons, in its order of operations: LIFCell / LIF
// (its lif_feed_forward_step: NIR's CubaLIF) and, without the threshold,
// LICell / LI (its li_feed_forward_step: NIR's CubaLI). Two states, the
// membrane v and the synaptic current i (norse's initial state: v = v_leak,
// i = 0). From them, each step
//
//     j = i + x[t]                                    (the current's jump)
//     u = v + mem_rate*((v_leak - v) + j)             mem_rate = dt*tau_mem_inv
//     i = j + syn_rate*j                              syn_rate = -dt*tau_syn_inv
//     z = H(u - v_th)                                 (fires only; H(v) = 1 where v > 0)
//     v = (1 - z)*u + z*v_reset                       (fires only; else v = u)
//
// each one float32 operation, operands in that order, none fused, the two
// rates formed in float32 by the caller as norse forms them: bit for bit
// norse's float32 forward. Outputs: u, z, v, i (fires) or v, i.
//
// Backwards, with the reset held (norse itself differentiates through z in
// the reset; the reset held is what the other neurons here do): with
// share[t] the surrogate's share of dL/dz[t] at u[t] - v_th,
//
//     g_v[t] = dL/dv[t] + (mu[t+1] - mem_rate*mu[t+1])
//     mu[t]  = (1 - z[t])*g_v[t] + dL/du[t] + share[t]    (mu = dL/du; g_v without firing)
//     g_i[t] = dL/di[t] + dL/dj[t+1]
//     dL/dj[t] = mem_rate*mu[t] + (g_i[t] + syn_rate*g_i[t]) = dL/dx[t]
//     dL/dinitial: v, mu[0] - mem_rate*mu[0]; i, dL/dj[0]
//
// The rates, v_leak, v_th and v_reset are constants (norse's LIFParameters
// are not parameters of its modules): no sums.
#pragma once

#include "nn/neuron_settings.hpp"

namespace snn {
namespace nn {

// norse's LIF (fires) and LI (does not); each array (D,), contiguous, the
// rates formed by the caller in float32: mem_rate = dt*tau_mem_inv,
// syn_rate = -dt*tau_syn_inv.
struct CubaSettings {
    bool fires;
    const float *mem_rate;
    const float *syn_rate;
    const float *v_leak;
    const float *v_th;
    const float *v_reset;

    static CubaSettings read(NeuronArguments &a) {
        CubaSettings s{};
        s.fires = a.flag("fires");
        s.mem_rate = a.per_neuron("mem_rate", ValueRule::finite);
        s.syn_rate = a.per_neuron("syn_rate", ValueRule::finite);
        s.v_leak = a.per_neuron("v_leak", ValueRule::finite);
        s.v_th = a.per_neuron("v_th", ValueRule::finite);
        s.v_reset = a.per_neuron("v_reset", ValueRule::finite);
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

constexpr const char *fired_outputs[] = {"charged", "spikes", "membranes", "synaptic"};
constexpr const char *integrated_outputs[] = {"membranes", "synaptic"};

template <bool Fires>
struct CubaStep {
    static constexpr int states = 2;  // v, i
    static constexpr int outputs = Fires ? 4 : 2;
    static constexpr int spike_output = Fires ? 1 : -1;
    static constexpr int adjoints = 2;  // to v, to i
    static constexpr int sums = 0;
    static constexpr unsigned saved_now = Fires ? output_bit(0) | output_bit(1) : 0u;
    static constexpr unsigned saved_before = 0;
    static constexpr const char *state_names[] = {"membrane", "synaptic"};
    static constexpr const char *const *output_names = Fires ? fired_outputs : integrated_outputs;

    const CubaSettings &s;

    explicit CubaStep(const CubaSettings &settings) : s(settings) {}

    template <class L>
    struct Constants {
        typename L::vec mem_rate, syn_rate, v_leak, v_th, v_reset;
    };

    template <class L>
    Constants<L> constants(Index d) const {
        return {L::load(s.mem_rate + d), L::load(s.syn_rate + d), L::load(s.v_leak + d), L::load(s.v_th + d),
                L::load(s.v_reset + d)};
    }

    template <class L, class V = typename L::vec>
    void forward(const Constants<L> &c, V (&state)[states], V x, V (&out)[outputs]) const {
        const V v = state[0];
        const V jump = L::add(state[1], x);
        const V charged = L::add(v, L::mul(c.mem_rate, L::add(L::sub(c.v_leak, v), jump)));
        const V current = L::add(jump, L::mul(c.syn_rate, jump));
        state[1] = current;
        if constexpr (Fires) {
            const V z = heaviside(L::sub(charged, c.v_th));
            const V next = L::add(L::mul(L::sub(L::splat(1.0f), z), charged), L::mul(z, c.v_reset));
            state[0] = next;
            out[0] = charged;
            out[1] = z;
            out[2] = next;
            out[3] = current;
        } else {
            state[0] = charged;
            out[0] = charged;
            out[1] = current;
        }
    }

    template <class L, class V = typename L::vec>
    void before_first(const Constants<L> &, const V (&)[states], V (&)[outputs]) const {}

    template <class L, class Surrogate, class V = typename L::vec>
    V backward(const Constants<L> &c, const Surrogate &surrogate, const V (&now)[outputs], const V (&)[outputs],
               const V (&grads)[outputs], V (&carried)[adjoints], const SumsAt &) const {
        V mu;
        V grad_current;
        if constexpr (Fires) {
            const V grad_v = L::add(grads[2], carried[0]);
            mu = L::add(L::mul(L::sub(L::splat(1.0f), now[1]), grad_v), grads[0]);
            if constexpr (Surrogate::present) {
                mu = L::add(mu, surrogate.template share<L>(grads[1], L::sub(now[0], c.v_th)));
            }
            grad_current = L::add(grads[3], carried[1]);
        } else {
            mu = L::add(grads[0], carried[0]);
            grad_current = L::add(grads[1], carried[1]);
        }
        const V grad_jump = L::add(L::mul(c.mem_rate, mu), L::add(grad_current, L::mul(c.syn_rate, grad_current)));
        carried[0] = L::sub(mu, L::mul(c.mem_rate, mu));
        carried[1] = grad_jump;
        return grad_jump;
    }

    template <class L, class V = typename L::vec>
    void initial_gradient(const Constants<L> &, const V (&carried)[adjoints], V (&grad_initial)[states]) const {
        grad_initial[0] = carried[0];
        grad_initial[1] = carried[1];
    }
};

template <class Run>
inline void with_step(const CubaSettings &settings, Run &&run) {
    return settings.fires ? run(CubaStep<true>{settings}) : run(CubaStep<false>{settings});
}

} // namespace
} // namespace nn
} // namespace snn
#endif
