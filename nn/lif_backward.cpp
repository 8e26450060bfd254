#include "nn/lif_backward.hpp"

#include <cstring>
#include <vector>

#include "nn/baseline_lanes.hpp"
#include "nn/float64_sums.hpp"
#include "nn/strided_rows.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;

// How dL/ds reaches the membrane: not at all (no array), as given, or
// through a surrogate's derivative.
enum class SpikePath : std::uint8_t { absent, given, fast_sigmoid, atan };

struct SurrogateConstants {
    float scale;   // fast_sigmoid: k; atan: pi/2*alpha
    float height;  // atan: alpha/2
};

// The spike's share of the gradient reaching m[t], from g = dL/ds[t] and
// e = m[t] - threshold, in the operations of the header's formulas.
template <class L, SpikePath Path>
inline typename L::vec spike_share(typename L::vec g, typename L::vec e, const SurrogateConstants &c) {
    if constexpr (Path == SpikePath::fast_sigmoid) {
        const typename L::vec w = L::add(L::mul(L::splat(c.scale), magnitude(e)), L::splat(1.0f));
        return divide(g, L::mul(w, w));
    } else if constexpr (Path == SpikePath::atan) {
        const typename L::vec u = L::mul(L::splat(c.scale), e);
        const typename L::vec q = L::add(L::splat(1.0f), L::mul(u, u));
        return L::mul(L::mul(divide(L::splat(1.0f), q), L::splat(c.height)), g);
    } else {
        static_cast<void>(e);
        static_cast<void>(c);
        return g;
    }
}

// The rows one step of one batch row needs, each D floats at a byte address
// (strided_rows.hpp): an array's own row or a row of scratch.
struct StepRows {
    const char *direct;       // dL/dm[t] (zeros when there is none)
    const char *grad_spikes;  // dL/ds[t]
    const char *after;        // m[t]
    const char *before;       // m[t-1] (initial at t = 0)
    const char *reset;        // r[t]
    char *grad;               // out: lam[t]
};

// lam[t] = local[t] + a[t+1]*lam[t+1] for the features [d, d + width) of a
// row, `carried` holding a[t+1]*lam[t+1] (0 at the last step) on entry and
// a[t]*lam[t] on return; the decay's and threshold's terms added to their sums.
template <class L, LifReset Reset, SpikePath Path>
inline void backward_lanes(Index d, const StepRows &r, float *carried, const float *decay, const float *threshold,
                           const SurrogateConstants &c, double *decay_sums, double *threshold_sums) {
    using V = typename L::vec;
    const Index at = d * float_size;
    V local = L::load(r.direct + at);
    V share = L::splat(0.0f);
    if constexpr (Path != SpikePath::absent) {
        share = spike_share<L, Path>(L::load(r.grad_spikes + at), L::sub(L::load(r.after + at), L::load(threshold + d)),
                                     c);
        local = L::add(local, share);
    }
    const V lam = L::add(local, L::load(carried + d));
    store_bytes(r.grad + at, lam);
    const V m = L::load(r.before + at);
    const V beta = L::load(decay + d);
    if constexpr (Reset == LifReset::zero) {
        const V kept = L::sub(L::splat(1.0f), L::load(r.reset + at));
        add_terms(decay_sums + d, L::mul(lam, L::mul(kept, m)));
        L::store(carried + d, L::mul(L::mul(lam, beta), kept));
    } else {
        add_terms(decay_sums + d, L::mul(lam, m));
        L::store(carried + d, L::mul(lam, beta));
        if constexpr (Reset == LifReset::subtract) {
            add_terms(threshold_sums + d, L::sub(L::splat(0.0f), L::mul(L::load(r.reset + at), lam)));
        }
    }
    if constexpr (Path != SpikePath::absent) {
        add_terms(threshold_sums + d, L::sub(L::splat(0.0f), share));
    }
}

template <LifReset Reset, SpikePath Path>
void backward_row(const StepRows &r, float *carried, const float *decay, const float *threshold,
                  const SurrogateConstants &c, double *decay_sums, double *threshold_sums, Index features) {
    Index d = 0;
    for (; d + VectorLanes::width <= features; d += VectorLanes::width) {
        backward_lanes<VectorLanes, Reset, Path>(d, r, carried, decay, threshold, c, decay_sums, threshold_sums);
    }
    for (; d < features; ++d) {
        backward_lanes<PortableLanes, Reset, Path>(d, r, carried, decay, threshold, c, decay_sums, threshold_sums);
    }
}

template <LifReset Reset, SpikePath Path>
void lif_backward_with(const LifBackwardProblem &p) {
    const Index B = p.batch, T = p.steps, D = p.features;
    const std::size_t row = static_cast<std::size_t>(D);
    // carried[b]: a[t+1]*lam[t+1] per row; then a row of scratch for each of the step's rows (the
    // first, dL/dm's, stays zeros when there is no dL/dm).
    std::vector<float> carried(static_cast<std::size_t>(B) * row, 0.0f);
    std::vector<float> scratch(6 * row, 0.0f);
    float *direct_rows = scratch.data(), *spike_rows = direct_rows + D, *after_rows = spike_rows + D;
    float *before_rows = after_rows + D, *reset_rows = before_rows + D, *grad_rows = reset_rows + D;
    std::vector<double> decay_sums(row, -0.0), threshold_sums(row, -0.0);
    const SurrogateConstants constants{p.surrogate_scale, p.surrogate_height};
    for (Index t = T - 1; t >= 0; --t) {
        for (Index b = 0; b < B; ++b) {
            StepRows step{};
            step.direct = p.grad_membranes.data != nullptr ? readable_row(p.grad_membranes, b, t, D, direct_rows)
                                                            : reinterpret_cast<const char *>(direct_rows);
            if constexpr (Path != SpikePath::absent) {
                step.grad_spikes = readable_row(p.grad_spikes, b, t, D, spike_rows);
                step.after = readable_row(p.membranes, b, t, D, after_rows);
            }
            if (t > 0) {
                step.before = readable_row(p.membranes, b, t - 1, D, before_rows);
                step.reset = readable_row(p.spikes, b, t - 1, D, reset_rows);
            } else {
                read_state_row(p.initial, b, D, before_rows);
                for (Index d = 0; d < D; ++d) {
                    reset_rows[d] = heaviside(before_rows[d] - p.threshold[d]);
                }
                step.before = reinterpret_cast<const char *>(before_rows);
                step.reset = reinterpret_cast<const char *>(reset_rows);
            }
            step.grad = writable_row(p.grad_currents, b, t, grad_rows);
            backward_row<Reset, Path>(step, carried.data() + b * D, p.decay, p.threshold, constants, decay_sums.data(),
                                      threshold_sums.data(), D);
            publish_row(p.grad_currents, b, t, D, grad_rows);
        }
    }
    // carried now holds a[0]*lam[0]: the initial membranes' gradient.
    std::memcpy(p.grad_initial, carried.data(), carried.size() * sizeof(float));
    for (Index d = 0; d < D; ++d) {
        p.grad_decay[d] = static_cast<float>(decay_sums[static_cast<std::size_t>(d)]);
        p.grad_threshold[d] = static_cast<float>(threshold_sums[static_cast<std::size_t>(d)]);
    }
}

template <LifReset Reset>
void lif_backward_for_reset(const LifBackwardProblem &p) {
    if (p.grad_spikes.data == nullptr) {
        return lif_backward_with<Reset, SpikePath::absent>(p);
    }
    switch (p.surrogate) {
    case LifSurrogate::given:
        return lif_backward_with<Reset, SpikePath::given>(p);
    case LifSurrogate::fast_sigmoid:
        return lif_backward_with<Reset, SpikePath::fast_sigmoid>(p);
    case LifSurrogate::atan:
        return lif_backward_with<Reset, SpikePath::atan>(p);
    }
}

} // namespace

void lif_backward(const LifBackwardProblem &problem) {
    switch (problem.reset) {
    case LifReset::none:
        return lif_backward_for_reset<LifReset::none>(problem);
    case LifReset::subtract:
        return lif_backward_for_reset<LifReset::subtract>(problem);
    case LifReset::zero:
        return lif_backward_for_reset<LifReset::zero>(problem);
    }
}

} // namespace nn
} // namespace snn
