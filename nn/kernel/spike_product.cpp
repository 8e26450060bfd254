// The products with spikes (spike_product.hpp) on this kernel's lanes.
#include "nn/spike_product.hpp"

#include <algorithm>
#include <atomic>

#include "nn/kernel_lanes.hpp"
#include "nn/thread_pool.hpp"
#include "scan/float_load.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {
namespace {

enum class Spike { none, one, other };

inline Spike spike_at(const char *p) {
    const float v = scan::load_float(p);
    return v == 0.0f ? Spike::none : v == 1.0f ? Spike::one : Spike::other;
}

// out[i] = out[i] + row[i] for i < n: one float32 addition each, on the vector lanes and their tail.
inline void add_row(float *out, const float *row, Index n) {
    using L = VectorLanes;
    Index i = 0;
    for (; i + L::width <= n; i += L::width) {
        L::store(out + i, L::add(L::load(out + i), L::load(row + i)));
    }
    for (; i < n; ++i) {
        out[i] = out[i] + row[i];
    }
}

// The same with the row read at a byte address (its floats contiguous, any alignment).
inline void add_row_bytes(float *out, const char *row, Index n) {
    using L = VectorLanes;
    Index i = 0;
    for (; i + L::width <= n; i += L::width) {
        L::store(out + i, L::add(L::load(out + i), L::load(row + i * Index{sizeof(float)})));
    }
    for (; i < n; ++i) {
        out[i] = out[i] + scan::load_float(row + i * Index{sizeof(float)});
    }
}

// [begin, end) of `count` items for part `part` of `parts`.
inline Index part_start(Index count, int parts, int part) { return count * part / parts; }

} // namespace

bool spike_product(const SpikeProductProblem &p) {
    std::atomic<bool> binary{true};
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, p.rows)));
    auto task = [&](int part) {
        for (Index r = part_start(p.rows, parts, part); r < part_start(p.rows, parts, part + 1); ++r) {
            float *out = p.out + r * p.outputs;
            if (p.bias != nullptr) {
                std::copy(p.bias, p.bias + p.outputs, out);
            } else {
                std::fill(out, out + p.outputs, 0.0f);
            }
            const char *spikes = p.spikes.data + r * p.spikes.strides[0];
            for (Index k = 0; k < p.inputs; ++k) {
                const Spike s = spike_at(spikes + k * p.spikes.strides[1]);
                if (s == Spike::one) {
                    add_row(out, p.weights + k * p.outputs, p.outputs);
                } else if (s == Spike::other) {
                    binary.store(false, std::memory_order_relaxed);
                    return;
                }
            }
        }
    };
    parallel_for(parts, p.threads, task);
    return binary.load();
}

bool spike_weight_gradient(const SpikeGradientProblem &p) {
    std::atomic<bool> binary{true};
    // Each part owns a block of the inputs k and walks every row in order, so that dW[k, :] is the
    // same sum on any number of threads.
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, p.inputs)));
    auto task = [&](int part) {
        const Index first = part_start(p.inputs, parts, part), last = part_start(p.inputs, parts, part + 1);
        std::fill(p.grad_weights + first * p.outputs, p.grad_weights + last * p.outputs, -0.0f);
        for (Index r = 0; r < p.rows; ++r) {
            const char *spikes = p.spikes.data + r * p.spikes.strides[0];
            const char *grad = p.grad_out.data + r * p.grad_out.strides[0];
            for (Index k = first; k < last; ++k) {
                const Spike s = spike_at(spikes + k * p.spikes.strides[1]);
                if (s == Spike::one) {
                    add_row_bytes(p.grad_weights + k * p.outputs, grad, p.outputs);
                } else if (s == Spike::other) {
                    binary.store(false, std::memory_order_relaxed);
                    return;
                }
            }
        }
    };
    parallel_for(parts, p.threads, task);
    return binary.load();
}

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
