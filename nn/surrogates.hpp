// The surrogate gradients of a spike s = H(e), e = membrane - threshold: the
// share of dL/ds that reaches the membrane, in place of the step's zero
// derivative. One struct each; a neuron's backward step calls
// `share<L>(g, e)` with g = dL/ds, and a backward pass with no dL/ds takes
// NoSpikeGradient, whose `present` is false, so that the step adds no terms
// for it at all.
//
//     given         g                                    (g already holds dL/de)
//     fast_sigmoid  g / ((k*|e| + 1)*(k*|e| + 1))        snntorch's, k the slope
//     atan          ((1 / (1 + (c*e)*(c*e))) * h) * g    snntorch's and spikingjelly's,
//                                                        c = pi/2*alpha, h = alpha/2
//     sigmoid       g * (alpha * (q / ((1 + q)*(1 + q))))  q = exp(-|alpha*e|)
//
// fast_sigmoid and atan are torch's float32 operations as those libraries
// write them (a Python number meeting a float32 tensor rounds to float32; a
// number divided by a tensor is its reciprocal times the number), so the
// shares are bit for bit theirs. sigmoid is spikingjelly's Sigmoid
// derivative alpha*sigmoid(alpha*e)*(1 - sigmoid(alpha*e)) written in its
// symmetric form, with the exponential below: torch's own float32 exp is
// SLEEF's, whose bits depend on the CPU, so this one is within float32
// rounding of spikingjelly's rather than bit for bit, and the same bits on
// every kernel here.
//
// The names, defaults and parameter rules live in one place for Python,
// src/quorvel_nn/surrogates.py, which mirrors this list.
#pragma once

#include "nn/kernel_lanes.hpp"
#include "nn/neuron_settings.hpp"

namespace snn {
namespace nn {


namespace {

// exp(y) for y <= 0 (and NaN), one float32 operation at a time: y = k*ln2 + r
// with k the nearest integer to y*log2(e) (by adding and removing 1.5*2^23),
// exp(r) by Cephes' expf polynomial, then 2^k put in by the exponent bits.
// Within 2 ulp of exp down to y = -86 (4e-38), 0 below it (where 2^k would
// leave the normal numbers); a NaN gives a NaN.
template <class L>
inline typename L::vec negative_exp(typename L::vec y) {
    using V = typename L::vec;
    const V raised = blend(less(y, L::splat(-86.0f)), L::splat(-86.0f), y);
    const V magic = L::splat(12582912.0f);
    const V k = L::sub(L::add(L::mul(raised, L::splat(1.44269504088896341f)), magic), magic);
    const V r = L::sub(L::sub(raised, L::mul(k, L::splat(0.693359375f))), L::mul(k, L::splat(-2.12194440e-4f)));
    V p = L::splat(1.9875691500e-4f);
    p = L::add(L::mul(p, r), L::splat(1.3981999507e-3f));
    p = L::add(L::mul(p, r), L::splat(8.3334519073e-3f));
    p = L::add(L::mul(p, r), L::splat(4.1665795894e-2f));
    p = L::add(L::mul(p, r), L::splat(1.6666665459e-1f));
    p = L::add(L::mul(p, r), L::splat(5.0000001201e-1f));
    const V e = L::add(L::add(L::mul(p, L::mul(r, r)), r), L::splat(1.0f));
    const V scaled = blend(unordered(raised), raised, add_exponent(e, k));
    return blend(less(y, L::splat(-86.0f)), L::splat(0.0f), scaled);
}

struct NoSpikeGradient {
    static constexpr bool present = false;
};

struct GivenSurrogate {
    static constexpr bool present = true;
    explicit GivenSurrogate(const SurrogateSettings &) {}
    template <class L>
    typename L::vec share(typename L::vec g, typename L::vec) const {
        return g;
    }
};

struct FastSigmoidSurrogate {
    static constexpr bool present = true;
    float slope;
    explicit FastSigmoidSurrogate(const SurrogateSettings &s) : slope(s.scale) {}
    template <class L>
    typename L::vec share(typename L::vec g, typename L::vec e) const {
        const typename L::vec w = L::add(L::mul(L::splat(slope), magnitude(e)), L::splat(1.0f));
        return divide(g, L::mul(w, w));
    }
};

struct AtanSurrogate {
    static constexpr bool present = true;
    float scale, height;
    explicit AtanSurrogate(const SurrogateSettings &s) : scale(s.scale), height(s.height) {}
    template <class L>
    typename L::vec share(typename L::vec g, typename L::vec e) const {
        const typename L::vec u = L::mul(L::splat(scale), e);
        const typename L::vec q = L::add(L::splat(1.0f), L::mul(u, u));
        return L::mul(L::mul(divide(L::splat(1.0f), q), L::splat(height)), g);
    }
};

struct SigmoidSurrogate {
    static constexpr bool present = true;
    float alpha;
    explicit SigmoidSurrogate(const SurrogateSettings &s) : alpha(s.scale) {}
    template <class L>
    typename L::vec share(typename L::vec g, typename L::vec e) const {
        using V = typename L::vec;
        const V q = negative_exp<L>(L::sub(L::splat(0.0f), magnitude(L::mul(L::splat(alpha), e))));
        const V w = L::add(L::splat(1.0f), q);
        return L::mul(g, L::mul(L::splat(alpha), divide(q, L::mul(w, w))));
    }
};

// Calls run(surrogate) with the surrogate that `settings` names, or with
// NoSpikeGradient when there is no dL/ds: each a type of its own, so that
// the pass is compiled for it.
template <class Run>
inline void with_surrogate(const SurrogateSettings &settings, bool has_spike_gradient, Run &&run) {
    if (!has_spike_gradient) {
        return run(NoSpikeGradient{});
    }
    switch (settings.kind) {
    case SurrogateKind::given:
        return run(GivenSurrogate{settings});
    case SurrogateKind::fast_sigmoid:
        return run(FastSigmoidSurrogate{settings});
    case SurrogateKind::atan:
        return run(AtanSurrogate{settings});
    case SurrogateKind::sigmoid:
        return run(SigmoidSurrogate{settings});
    }
}

} // namespace
} // namespace nn
} // namespace snn
