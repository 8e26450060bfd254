#include "nn/lif_node_backward.hpp"

#include <cstring>
#include <vector>

#include "scan/float_load.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;
using scan::load_float;

inline float at(const scan::StridedArray3 &a, Index b, Index t, Index d) {
    return load_float(a.data + b * a.strides[0] + t * a.strides[1] + d * a.strides[2]);
}

inline void store_at(const WriteArray3 &a, Index b, Index t, Index d, float v) {
    std::memcpy(a.data + b * a.strides[0] + t * a.strides[1] + d * a.strides[2], &v, sizeof v);
}

} // namespace

void lif_node_backward(const LifNodeBackwardProblem &p) {
    const Index B = p.batch, T = p.steps, D = p.features;
    const float inverse_tau = 1.0f / p.tau;
    const float carry = 1.0f - inverse_tau;
    // eta[t+1] per chain, 0 beyond the last step.
    std::vector<float> eta(static_cast<std::size_t>(B * D), 0.0f);
    double threshold_sum = -0.0;
    for (Index t = T - 1; t >= 0; --t) {
        for (Index b = 0; b < B; ++b) {
            for (Index d = 0; d < D; ++d) {
                float &next = eta[static_cast<std::size_t>(b * D + d)];
                const float mu = at(p.grad_v, b, t, d) + carry * next;
                const float s = at(p.spikes, b, t, d);
                const float kept = p.hard_reset ? (1.0f - s) * mu : mu;
                const float here = at(p.local, b, t, d) + kept;
                if (!p.hard_reset) {
                    threshold_sum += static_cast<double>(0.0f - s * mu);
                }
                store_at(p.grad_currents, b, t, d, p.decay_input ? here / p.tau : here);
                next = here;
            }
        }
    }
    for (Index i = 0; i < B * D; ++i) {
        p.grad_initial[i] = carry * eta[static_cast<std::size_t>(i)];
    }
    *p.threshold_sum = threshold_sum;
}

} // namespace nn
} // namespace snn
