#include "nn/lif_backward.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "nn/baseline_lanes.hpp"
#include "nn/float64_sums.hpp"
#include "scan/float_load.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;
using scan::load_float;

inline void store_float(char *p, float v) { std::memcpy(p, &v, sizeof v); }

// Reads the (b, t) row of a strided (B, T, D) array into D contiguous floats.
void read_row(const scan::StridedArray3 &array, Index b, Index t, Index features, float *row) {
    const char *first = array.data + b * array.strides[0] + t * array.strides[1];
    if (array.strides[2] == Index{sizeof(float)}) {
        std::memcpy(row, first, static_cast<std::size_t>(features) * sizeof(float));
        return;
    }
    for (Index d = 0; d < features; ++d) {
        row[d] = load_float(first + d * array.strides[2]);
    }
}

void write_row(const WriteArray3 &array, Index b, Index t, Index features, const float *row) {
    char *first = array.data + b * array.strides[0] + t * array.strides[1];
    if (array.strides[2] == Index{sizeof(float)}) {
        std::memcpy(first, row, static_cast<std::size_t>(features) * sizeof(float));
        return;
    }
    for (Index d = 0; d < features; ++d) {
        store_float(first + d * array.strides[2], row[d]);
    }
}

// The rows one step of one batch row needs, gathered contiguous.
struct StepRows {
    float *local;        // local[t]
    float *before;       // m[t-1] (initial at t = 0)
    float *reset;        // r[t]
    float *grad;         // out: lam[t]
};

// lam[t] = local[t] + a[t+1]*lam[t+1] for a row, `carried` holding
// a[t+1]*lam[t+1] (0 at the last step) on entry and a[t]*lam[t] on return;
// the decay's and threshold's terms added to their sums.
template <class L, LifReset Reset>
inline void backward_lanes(Index d, const StepRows &r, float *carried, const float *decay, double *decay_sums,
                           double *threshold_sums) {
    using V = typename L::vec;
    const V lam = L::add(L::load(r.local + d), L::load(carried + d));
    L::store(r.grad + d, lam);
    const V m = L::load(r.before + d);
    const V beta = L::load(decay + d);
    if constexpr (Reset == LifReset::zero) {
        const V kept = L::sub(L::splat(1.0f), L::load(r.reset + d));
        add_terms(decay_sums + d, L::mul(lam, L::mul(kept, m)));
        L::store(carried + d, L::mul(L::mul(lam, beta), kept));
    } else {
        add_terms(decay_sums + d, L::mul(lam, m));
        L::store(carried + d, L::mul(lam, beta));
        if constexpr (Reset == LifReset::subtract) {
            add_terms(threshold_sums + d, L::sub(L::splat(0.0f), L::mul(L::load(r.reset + d), lam)));
        }
    }
    static_cast<void>(threshold_sums);
}

template <LifReset Reset>
void backward_row(const StepRows &r, float *carried, const float *decay, double *decay_sums,
                  double *threshold_sums, Index features) {
    Index d = 0;
    for (; d + VectorLanes::width <= features; d += VectorLanes::width) {
        backward_lanes<VectorLanes, Reset>(d, r, carried, decay, decay_sums, threshold_sums);
    }
    for (; d < features; ++d) {
        backward_lanes<PortableLanes, Reset>(d, r, carried, decay, decay_sums, threshold_sums);
    }
}

template <LifReset Reset>
void lif_backward_with(const LifBackwardProblem &p) {
    const Index B = p.batch, T = p.steps, D = p.features;
    const std::size_t row = static_cast<std::size_t>(D);
    // carried[b]: a[t+1]*lam[t+1] per row; then one row each of the step's operands.
    std::vector<float> carried(static_cast<std::size_t>(B) * row, 0.0f);
    std::vector<float> rows(4 * row);
    float *local = rows.data(), *before = local + D, *reset = before + D, *grad = reset + D;
    std::vector<double> decay_sums(row, -0.0), threshold_sums(row, -0.0);
    const StepRows step{local, before, reset, grad};
    for (Index t = T - 1; t >= 0; --t) {
        for (Index b = 0; b < B; ++b) {
            read_row(p.local, b, t, D, local);
            if (t > 0) {
                read_row(p.membranes, b, t - 1, D, before);
                read_row(p.spikes, b, t - 1, D, reset);
            } else {
                for (Index d = 0; d < D; ++d) {
                    before[d] = load_float(p.initial.data + b * p.initial.strides[0] + d * p.initial.strides[1]);
                    reset[d] = heaviside(before[d] - p.threshold[d]);
                }
            }
            backward_row<Reset>(step, carried.data() + b * D, p.decay, decay_sums.data(), threshold_sums.data(), D);
            write_row(p.grad_currents, b, t, D, grad);
        }
    }
    // carried now holds a[0]*lam[0]: the initial membranes' gradient.
    std::memcpy(p.grad_initial, carried.data(), carried.size() * sizeof(float));
    for (Index d = 0; d < D; ++d) {
        p.grad_decay[d] = static_cast<float>(decay_sums[static_cast<std::size_t>(d)]);
        p.grad_threshold[d] = Reset == LifReset::subtract ? static_cast<float>(threshold_sums[static_cast<std::size_t>(d)])
                                                          : 0.0f;
    }
}

} // namespace

void lif_backward(const LifBackwardProblem &problem) {
    switch (problem.reset) {
    case LifReset::none:
        return lif_backward_with<LifReset::none>(problem);
    case LifReset::subtract:
        return lif_backward_with<LifReset::subtract>(problem);
    case LifReset::zero:
        return lif_backward_with<LifReset::zero>(problem);
    }
}

} // namespace nn
} // namespace snn
