#include "nn/lif_node_forward.hpp"

#include <cstring>
#include <memory>

#include "nn/baseline_lanes.hpp"
#include "scan/float_load.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;
using scan::load_float;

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
        h = L::add(v, divide(L::sub(x, L::sub(v, reset)), tau));
    } else {
        h = L::add(L::sub(v, divide(L::sub(v, reset), tau)), x);
    }
    s = at_least(h, threshold);
    if constexpr (HardReset) {
        v = L::add(L::mul(s, reset), L::mul(L::sub(L::splat(1.0f), s), h));
    } else {
        v = L::sub(h, L::mul(s, threshold));
    }
}

inline void store_float(char *p, float v) { std::memcpy(p, &v, sizeof v); }

bool contiguous(const WriteArray3 &a) { return a.strides[2] == Index{sizeof(float)}; }

template <bool DecayInput, bool HardReset>
void node_forward_with(const LifNodeProblem &p, float *state, float *rows) {
    const StepConstants c{p.tau, p.v_reset, p.threshold};
    const Index D = p.features;
    const std::size_t row_bytes = static_cast<std::size_t>(D) * sizeof(float);
    float *x = rows, *h = rows + D, *s = rows + 2 * D;
    for (Index b = 0; b < p.batch; ++b) {
        for (Index d = 0; d < D; ++d) {
            state[b * D + d] = load_float(p.initial.data + b * p.initial.strides[0] + d * p.initial.strides[1]);
        }
    }
    for (Index t = 0; t < p.steps; ++t) {
        for (Index b = 0; b < p.batch; ++b) {
            float *v = state + b * D;
            const char *in = p.currents.data + b * p.currents.strides[0] + t * p.currents.strides[1];
            for (Index d = 0; d < D; ++d) {
                x[d] = load_float(in + d * p.currents.strides[2]);
            }
            Index d = 0;
            for (; d + VectorLanes::width <= D; d += VectorLanes::width) {
                typename VectorLanes::vec vv = VectorLanes::load(v + d), hv, sv;
                node_step<VectorLanes, DecayInput, HardReset>(vv, VectorLanes::load(x + d), c, hv, sv);
                VectorLanes::store(v + d, vv);
                VectorLanes::store(h + d, hv);
                VectorLanes::store(s + d, sv);
            }
            for (; d < D; ++d) {
                node_step<PortableLanes, DecayInput, HardReset>(v[d], x[d], c, h[d], s[d]);
            }
            const WriteArray3 *outputs[3] = {&p.charged, &p.spikes, &p.membranes};
            const float *values[3] = {h, s, v};
            for (int k = 0; k < 3; ++k) {
                char *out = outputs[k]->data + b * outputs[k]->strides[0] + t * outputs[k]->strides[1];
                if (contiguous(*outputs[k])) {
                    std::memcpy(out, values[k], row_bytes);
                } else {
                    for (Index e = 0; e < D; ++e) {
                        store_float(out + e * outputs[k]->strides[2], values[k][e]);
                    }
                }
            }
        }
    }
}

} // namespace

void lif_node_forward(const LifNodeProblem &problem) {
    const Index D = problem.features;
    std::unique_ptr<float[]> buffer(new float[static_cast<std::size_t>((problem.batch + 3) * D)]);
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
