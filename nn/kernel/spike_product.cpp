// The products with spikes (spike_product.hpp) on this kernel's lanes.
#include "nn/spike_product.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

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

// out[i] = ((out[i] + rows[0][i]) + rows[1][i]) + ... for i < n over `count` rows (1 to 4): one
// float32 addition each, in the rows' order, on the vector lanes and their tail; out is read and
// written once for all of them.
inline void add_rows(float *out, const float *const *rows, int count, Index n) {
    using L = VectorLanes;
    Index i = 0;
    for (; i + L::width <= n; i += L::width) {
        typename L::vec sum = L::load(out + i);
        for (int j = 0; j < count; ++j) {
            sum = L::add(sum, L::load(rows[j] + i));
        }
        L::store(out + i, sum);
    }
    for (; i < n; ++i) {
        float sum = out[i];
        for (int j = 0; j < count; ++j) {
            sum = PortableLanes::add(sum, rows[j][i]);
        }
        out[i] = sum;
    }
}

// The selected rows in ascending order, added four at a time.
inline void add_selected(float *out, const float *weights, const Index *selected, Index count, Index n) {
    for (Index first = 0; first < count; first += 4) {
        const float *rows[4];
        const int group = static_cast<int>(std::min<Index>(4, count - first));
        for (int j = 0; j < group; ++j) {
            rows[j] = weights + selected[first + j] * n;
        }
        switch (group) {  // a constant count each, so that the loop over the rows unrolls
        case 4:
            add_rows(out, rows, 4, n);
            break;
        case 3:
            add_rows(out, rows, 3, n);
            break;
        case 2:
            add_rows(out, rows, 2, n);
            break;
        default:
            add_rows(out, rows, 1, n);
            break;
        }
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
        out[i] = PortableLanes::add(out[i], scan::load_float(row + i * Index{sizeof(float)}));
    }
}

// out[i] = x[i] + out[i], x read at a byte address (its floats contiguous).
inline void add_to_row(float *out, const char *x, Index n) {
    using L = VectorLanes;
    Index i = 0;
    for (; i + L::width <= n; i += L::width) {
        L::store(out + i, L::add(L::load(x + i * Index{sizeof(float)}), L::load(out + i)));
    }
    for (; i < n; ++i) {
        out[i] = PortableLanes::add(scan::load_float(x + i * Index{sizeof(float)}), out[i]);
    }
}

// [begin, end) of `count` items for part `part` of `parts`.
inline Index part_start(Index count, int parts, int part) { return count * part / parts; }

} // namespace

bool spike_product(const SpikeProductProblem &p) {
    std::atomic<bool> binary{true};
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, p.rows)));
    auto task = [&](int part) {
        std::vector<Index> selected(static_cast<std::size_t>(p.inputs));
        for (Index r = part_start(p.rows, parts, part); r < part_start(p.rows, parts, part + 1); ++r) {
            float *out = p.out + r * p.outputs;
            if (p.bias != nullptr) {
                std::copy(p.bias, p.bias + p.outputs, out);
            } else {
                std::fill(out, out + p.outputs, 0.0f);
            }
            // The ones of the row, without a branch per spike; anything else than 0 or 1 is counted.
            const char *spikes = p.spikes.data + r * p.spikes.strides[0];
            Index count = 0, other = 0;
            for (Index k = 0; k < p.inputs; ++k) {
                const float v = scan::load_float(spikes + k * p.spikes.strides[1]);
                selected[static_cast<std::size_t>(count)] = k;
                count += v == 1.0f;
                other += v != 1.0f && v != 0.0f;
            }
            if (other != 0) {
                binary.store(false, std::memory_order_relaxed);
                return;
            }
            add_selected(out, p.weights, selected.data(), count, p.outputs);
            if (p.addend.data != nullptr) {
                add_to_row(out, p.addend.data + r * p.addend.strides[0], p.outputs);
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
        if (!p.accumulate) {
            std::fill(p.grad_weights + first * p.outputs, p.grad_weights + last * p.outputs, -0.0f);
        }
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
