// The recurrent neurons' passes (recurrent_pass.hpp) from a kernel's.
#include "nn/recurrent_pass.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "nn/result_memory.hpp"
#include "nn/thread_pool.hpp"
#include "nn/work_split.hpp"
#include "scan/float_load.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace nn {
namespace {

constexpr Index item = Index{sizeof(float)};

// Rows [r0, r0 + rows) of the batch, in blocks of `size` rows.
struct RowBlock {
    Index r0, rows;
};

struct RowBlocks {
    Index batch, size;
    Index count() const { return (batch + size - 1) / size; }
    RowBlock operator[](Index block) const { return {block * size, std::min(size, batch - block * size)}; }
};

// The backward's blocks are rows_per_sum rows, so that its sums are added in an order that depends
// on B alone. The forward has no sums: its blocks are as large as leave a block for every thread
// (whole groups of rows_per_sum), so that each step's feedback reads W for many rows at once.
RowBlocks backward_blocks(Index batch) { return {batch, rows_per_sum}; }
RowBlocks forward_blocks(Index batch, int threads) {
    const Index groups = (batch + rows_per_sum - 1) / rows_per_sum;
    return {batch, (groups + threads - 1) / threads * rows_per_sum};
}

ReadArray2 rows_from(const ReadArray2 &a, Index r0) { return {a.data + r0 * a.strides[0], {a.strides[0], a.strides[1]}}; }

// Step t of a (B, T, D) array from row r0: as (B, D), and as a one-step (B, 1, D).
ReadArray2 step_rows(const char *data, const Index (&strides)[3], Index r0, Index t) {
    return {data + r0 * strides[0] + t * strides[1], {strides[0], strides[2]}};
}
ReadArray3 one_step(const char *data, const Index (&strides)[3], Index r0, Index t) {
    return {data + r0 * strides[0] + t * strides[1], {strides[0], 0, strides[2]}};
}
WriteArray3 one_step(char *data, const Index (&strides)[3], Index r0, Index t) {
    return {data + r0 * strides[0] + t * strides[1], {strides[0], 0, strides[2]}};
}
ReadArray3 contiguous_step(const float *rows, Index features) {
    return {reinterpret_cast<const char *>(rows), {features * item, 0, item}};
}

// Snntorch's RLeaky is Synaptic's step with no synaptic current of its own.
struct NeuronOfLayer {
    std::vector<float> zeros;
    SynapticSettings settings;

    NeuronOfLayer(const RecurrentLayer &layer, Index features)
        : zeros(static_cast<std::size_t>(features), 0.0f),
          settings{layer.reset, zeros.data(), layer.beta, layer.threshold} {}
};

// Runs task(block) for every block of rows on the pool; false if any returned false. A block's
// memory failing is the only exception a task can meet: it is caught there and thrown here.
template <class Task>
bool for_each_block(const RowBlocks &row_blocks, int threads, Task &&task) {
    const Index blocks = row_blocks.count();
    std::atomic<bool> ok{true}, out_of_memory{false};
    auto run = [&](int block) {
        try {
            if (!task(static_cast<Index>(block))) {
                ok.store(false, std::memory_order_relaxed);
            }
        } catch (const std::bad_alloc &) {
            out_of_memory.store(true, std::memory_order_relaxed);
        }
    };
    parallel_for(static_cast<int>(blocks), threads, run);
    if (out_of_memory.load()) {
        throw std::bad_alloc();
    }
    return ok.load();
}

// The neurons i whose row W[i, :] holds a NaN or an infinity. The spike product adds only the
// weights the spikes select; a dense product (torch's nn.Linear, snntorch's feedback) multiplies
// every weight, so there such a row gives NaN (inf * 0) whatever spikes. These rows are summed
// again in full (weighted_row_sum).
std::vector<Index> nonfinite_rows(const float *weight, Index features) {
    std::vector<Index> rows;
    for (Index i = 0; i < features; ++i) {
        const float *row = weight + i * features;
        if (!std::all_of(row, row + features, [](float w) { return std::isfinite(w); })) {
            rows.push_back(i);
        }
    }
    return rows;
}

// x[i] + (b[i] + sum over k of W[i, k] * s[k]), every product formed, in ascending k: NaN or an
// infinity as a dense product gives it, for a row of W that is not finite.
float weighted_row_sum(const float *weight_row, const float *bias, Index i, const ReadArray2 &spikes, Index b,
                       Index features, float addend) {
    float sum = bias == nullptr ? -0.0f : bias[i];
    for (Index k = 0; k < features; ++k) {
        const float spike = scan::load_float(spikes.data + b * spikes.strides[0] + k * spikes.strides[1]);
        sum = scan::ordered_add(sum, scan::ordered_mul(weight_row[k], spike));
    }
    return scan::ordered_add(sum, addend);
}

const float zero_state = 0.0f;
// The backward reads a synaptic current of 1 before each step. The step's alpha (0) passes none of
// it on, so nothing else changes, and its dL/dalpha sum, lam_i[t] times that current, is then
// sum of dL/dx'[t]: the bias's gradient, summed in the driver's order.
const float unit_state = 1.0f;

} // namespace

bool recurrent_forward(const NeuronKernel &kernel, const RecurrentLayer &layer, const PassShape &shape,
                       const RecurrentForwardArrays &p) {
    const Index B = shape.batch, T = shape.steps, D = shape.features;
    const NeuronOfLayer neuron(layer, D);
    const bool gathered = p.currents.strides[2] != item;  // currents whose rows are not contiguous are copied
    const RowBlocks blocks = forward_blocks(B, shape.threads);
    const Index per_block = (gathered ? 3 : 2) * blocks.size * D;
    const result_memory::WorkMemory<float> memory(static_cast<std::size_t>(blocks.count() * per_block));
    const std::vector<Index> unbounded = nonfinite_rows(layer.weight, D);
    return for_each_block(blocks, shape.threads, [&](Index block) {
        const RowBlock rows = blocks[block];
        float *drive = memory.get() + block * per_block, *synaptic = drive + blocks.size * D;
        float *x_rows = synaptic + blocks.size * D;
        for (Index t = 0; t < T; ++t) {
            SpikeProductProblem product{};
            product.rows = rows.rows;
            product.inputs = D;
            product.outputs = D;
            product.spikes = t == 0 ? rows_from(p.spikes0, rows.r0)
                                    : step_rows(p.spikes.data, p.spikes.strides, rows.r0, t - 1);
            product.weights = layer.weight_rows;
            product.bias = layer.bias;
            product.out = drive;
            product.threads = 1;
            const ReadArray2 x = step_rows(p.currents.data, p.currents.strides, rows.r0, t);
            if (gathered) {
                for (Index b = 0; b < rows.rows; ++b) {
                    for (Index d = 0; d < D; ++d) {
                        x_rows[b * D + d] = scan::load_float(x.data + b * x.strides[0] + d * x.strides[1]);
                    }
                }
                product.addend = {reinterpret_cast<const char *>(x_rows), {D * item, item}};
            } else {
                product.addend = x;
            }
            if (!kernel.spike_product(product)) {
                return false;
            }
            for (Index i : unbounded) {
                for (Index b = 0; b < rows.rows; ++b) {
                    const float x_bi = scan::load_float(product.addend.data + b * product.addend.strides[0]
                                                        + i * product.addend.strides[1]);
                    drive[b * D + i] = weighted_row_sum(layer.weight + i * D, layer.bias, i, product.spikes, b, D, x_bi);
                }
            }
            ForwardArrays step{};
            step.currents = contiguous_step(drive, D);
            step.initial[0] = {reinterpret_cast<const char *>(&zero_state), {0, 0}};
            step.initial[1] = t == 0 ? rows_from(p.membrane0, rows.r0)
                                     : step_rows(p.membranes.data, p.membranes.strides, rows.r0, t - 1);
            step.outputs[0] = {reinterpret_cast<char *>(synaptic), {D * item, 0, item}};
            step.outputs[1] = one_step(p.membranes.data, p.membranes.strides, rows.r0, t);
            step.outputs[2] = one_step(p.spikes.data, p.spikes.strides, rows.r0, t);
            kernel.synaptic->forward(neuron.settings, {rows.rows, 1, D, 1}, step);
        }
        return true;
    });
}

bool recurrent_backward(const NeuronKernel &kernel, const RecurrentLayer &layer, const SurrogateSettings &surrogate,
                        const PassShape &shape, const RecurrentBackwardArrays &p) {
    const Index B = shape.batch, T = shape.steps, D = shape.features;
    const RowBlocks row_blocks = backward_blocks(B);
    const Index blocks = row_blocks.count();
    const NeuronOfLayer neuron(layer, D);
    constexpr int sums = 3;
    // A block's floats: its adjoints (two per neuron), dL/ds for the next step down, and the
    // dL/dinitial rows a step writes and nothing reads.
    const Index per_block = 5 * rows_per_sum * D;
    const result_memory::WorkMemory<float> memory(static_cast<std::size_t>(blocks * per_block));
    const result_memory::WorkMemory<double> block_sums(static_cast<std::size_t>(blocks * 2 * sums * D));
    const bool binary = for_each_block(row_blocks, shape.threads, [&](Index block) {
        const RowBlock rows = row_blocks[block];
        float *adjoints = memory.get() + block * per_block, *grad_s = adjoints + 2 * rows_per_sum * D;
        float *unread_synaptic = grad_s + rows_per_sum * D, *unread_membrane = unread_synaptic + rows_per_sum * D;
        std::fill_n(adjoints, 2 * rows.rows * D, 0.0f);
        double *totals = block_sums.get() + block * 2 * sums * D, *step_sums = totals + sums * D;
        std::fill_n(totals, sums * D, -0.0);
        ReadArray3 spike_gradient = p.grad_spikes.data == nullptr
                                        ? ReadArray3{nullptr, {0, 0, 0}}
                                        : one_step(p.grad_spikes.data, p.grad_spikes.strides, rows.r0, T - 1);
        for (Index t = T - 1; t >= 0; --t) {
            BackwardArrays step{};
            step.saved[1] = one_step(p.membranes.data, p.membranes.strides, rows.r0, t);
            step.initial[0] = {reinterpret_cast<const char *>(&unit_state), {0, 0}};
            step.initial[1] = t == 0 ? rows_from(p.membrane0, rows.r0)
                                     : step_rows(p.membranes.data, p.membranes.strides, rows.r0, t - 1);
            if (p.grad_membranes.data != nullptr) {
                step.grad_outputs[1] = one_step(p.grad_membranes.data, p.grad_membranes.strides, rows.r0, t);
            }
            step.grad_outputs[2] = spike_gradient;
            step.grad_currents = one_step(p.grad_currents.data, p.grad_currents.strides, rows.r0, t);
            step.grad_initial[0] = unread_synaptic;
            step.grad_initial[1] = t == 0 ? p.grad_membrane0 + rows.r0 * D : unread_membrane;
            step.sums = step_sums;
            step.adjoints = adjoints;
            kernel.synaptic->backward(neuron.settings, surrogate, {rows.rows, 1, D, 1}, step);
            for (Index i = 0; i < sums * D; ++i) {
                totals[i] = scan::ordered_add(totals[i], step_sums[i]);
            }
            // dL/ds[t-1]: its own gradient, then the feedback's W^T dL/dx'[t].
            DenseProductProblem product{};
            product.rows = rows.rows;
            product.inner = D;
            product.outputs = D;
            product.grads = step_rows(p.grad_currents.data, p.grad_currents.strides, rows.r0, t);
            product.weights = layer.weight;
            if (t > 0 && p.grad_spikes.data != nullptr) {
                product.addend = step_rows(p.grad_spikes.data, p.grad_spikes.strides, rows.r0, t - 1);
            }
            product.out = t > 0 ? grad_s : p.grad_spikes0 + rows.r0 * D;
            product.out_stride = D;
            product.threads = 1;
            kernel.dense_product(product);
            spike_gradient = contiguous_step(grad_s, D);
        }
        return true;
    });
    for (Index i = 0; i < sums * D; ++i) {
        double total = -0.0;
        for (Index block = 0; block < blocks; ++block) {
            total = scan::ordered_add(total, block_sums.get()[block * 2 * sums * D + i]);
        }
        p.sums[i] = total;
    }
    // dL/dW^T: the rows (t, b) in order, each step's spikes selecting the next step's dL/dx'. Where
    // the steps lie one after another in memory (time-major results), steps 0 .. T-2 go as one
    // matrix of (T-1)*B rows; else a step at a time.
    const auto gradient_of = [&](const ReadArray2 &spikes, Index t, Index rows, bool accumulate) {
        SpikeGradientProblem weights{};
        weights.rows = rows;
        weights.inputs = D;
        weights.outputs = D;
        weights.spikes = spikes;
        weights.grad_out = step_rows(p.grad_currents.data, p.grad_currents.strides, 0, t);
        weights.grad_weights = p.grad_weight_rows;
        weights.threads = shape.threads;
        weights.accumulate = accumulate;
        return kernel.spike_weight_gradient(weights);
    };
    bool spikes_binary = binary && gradient_of(p.spikes0, 0, B, false);
    const bool steps_follow = p.spikes.strides[1] == B * p.spikes.strides[0]
                              && p.grad_currents.strides[1] == B * p.grad_currents.strides[0];
    if (steps_follow && T > 1) {
        spikes_binary = spikes_binary && gradient_of(step_rows(p.spikes.data, p.spikes.strides, 0, 0), 1, (T - 1) * B, true);
    } else {
        for (Index t = 1; t < T && spikes_binary; ++t) {
            spikes_binary = gradient_of(step_rows(p.spikes.data, p.spikes.strides, 0, t - 1), t, B, true);
        }
    }
    return spikes_binary;
}

} // namespace nn
} // namespace snn
