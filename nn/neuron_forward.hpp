// The forward driver: any neuron step (neuron_step.hpp) over all steps of a
// (B, T, D) problem.
//
// For every tile of batch rows and neurons (work_split.hpp), on the pool's
// threads: the states start from `initial`; then for t = 0 .. T-1, for each
// row of the tile, the step runs on the row's neurons a vector at a time and
// the rest one at a time (the same operations either way), reading the
// currents and writing the outputs in place where their features are
// contiguous (strided_rows.hpp). Every neuron's outputs are thus the step's
// own arithmetic in the order of t, whatever the layout, kernel or threads.
#pragma once


#include "nn/neuron_step.hpp"
#include "nn/result_memory.hpp"
#include "nn/strided_rows.hpp"
#include "nn/thread_pool.hpp"
#include "nn/work_split.hpp"
#include "scan/force_inline.hpp"

namespace snn {
namespace nn {
namespace {

template <class L, class Step>
QUORVEL_FORCE_INLINE void forward_lanes(const Step &step, Index d, Index i, const char *x, float *const *state,
                                       char *const *out) {
    const auto c = step.template constants<L>(d);
    Vectors<L, Step::states> s;
    QUORVEL_UNROLL
    for (int k = 0; k < Step::states; ++k) {
        s.v[k] = L::load(state[k] + i);
    }
    Vectors<L, Step::outputs> o;
    step.template forward<L>(c, s.v, L::load(x + i * float_size), o.v);
    QUORVEL_UNROLL
    for (int k = 0; k < Step::states; ++k) {
        L::store(state[k] + i, s.v[k]);
    }
    QUORVEL_UNROLL
    for (int k = 0; k < Step::outputs; ++k) {
        store_bytes(out[k] + i * float_size, o.v[k]);
    }
}

// `state` holds the states of every neuron, state k of (b, d) at
// [(k*B + b)*D + d]; `scratch` 1 + outputs rows of the tile's width.
template <class Step>
void forward_tile(const Step &step, const PassShape &shape, const ForwardArrays &p, const Tile &tile, float *state,
                  float *scratch) {
    const Index B = shape.batch, D = shape.features, d0 = tile.feature_begin, n = tile.feature_end - d0;
    float *x_rows = scratch, *out_rows = scratch + n;
    for (int k = 0; k < Step::states; ++k) {
        for (Index b = tile.row_begin; b < tile.row_end; ++b) {
            read_state_segment(p.initial[k], b, d0, n, state + (k * B + b) * D + d0);
        }
    }
    for (Index t = 0; t < shape.steps; ++t) {
        for (Index b = tile.row_begin; b < tile.row_end; ++b) {
            const char *x = readable_segment(p.currents, b, t, d0, n, x_rows);
            char *out[Step::outputs];
            for (int k = 0; k < Step::outputs; ++k) {
                out[k] = writable_segment(p.outputs[k], b, t, d0, out_rows + k * n);
            }
            float *states[Step::states];
            for (int k = 0; k < Step::states; ++k) {
                states[k] = state + (k * B + b) * D + d0;
            }
            Index i = 0;
            for (; i + VectorLanes::width <= n; i += VectorLanes::width) {
                forward_lanes<VectorLanes>(step, d0 + i, i, x, states, out);
            }
            for (; i < n; ++i) {
                forward_lanes<PortableLanes>(step, d0 + i, i, x, states, out);
            }
            for (int k = 0; k < Step::outputs; ++k) {
                publish_segment(p.outputs[k], b, t, d0, n, out_rows + k * n);
            }
        }
    }
}

// All extents at least 1; the outputs must not overlap the inputs or each
// other. Throws std::bad_alloc before any work starts if its memory cannot be had.
template <class Step>
void run_forward(const Step &step, const PassShape &shape, const ForwardArrays &p) {
    static_assert(is_neuron_step<Step, VectorLanes>() && is_neuron_step<Step, PortableLanes>(), "");
    const TileGrid grid = split_forward(shape.batch, shape.features, shape.threads);
    const Index width = grid.tile(0).feature_end - grid.tile(0).feature_begin + feature_block;
    const Index per_tile = (1 + Step::outputs) * width;
    const Index states = Step::states * shape.batch * shape.features;
    const result_memory::WorkMemory<float> memory(static_cast<std::size_t>(states + grid.count() * per_tile));
    float *state = memory.get(), *scratch = memory.get() + states;
    auto task = [&](int index) {
        forward_tile(step, shape, p, grid.tile(index), state, scratch + index * per_tile);
    };
    parallel_for(grid.count(), shape.threads, task);
}

} // namespace
} // namespace nn
} // namespace snn
