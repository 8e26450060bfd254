// The backward driver: the adjoint of any neuron step (neuron_step.hpp)
// over all steps, in one reverse pass.
//
// For every tile of a group of rows and a block of neurons (work_split.hpp),
// on the pool's threads: the adjoints start at 0 (or at those handed in, for
// a pass run a step at a time); for t = T-1 down to 0, for
// each row b of the tile in order, the step's backward runs on the row's neurons a
// vector at a time and the rest one at a time, reading the saved outputs it
// asks for at t and t-1 (at t = 0, before_first of the initial states, which
// are read only if the step reads anything of t-1), the
// upstream gradients (a row of zeros where there are none), and writing
// dL/dx[t] in place where its features are contiguous; the adjoints left
// after step 0 give dL/dinitial.
//
// Each parameter sum of neuron d is float64, from -0.0: within each group of
// rows_per_sum (4) batch rows, over b in order within each step, steps from
// the last; then the groups' sums from -0.0 in order of the group. The
// order depends on B alone, never on the threads (for B <= 4 it is simply
// b within each step, steps from the last).
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "nn/neuron_step.hpp"
#include "nn/result_memory.hpp"
#include "nn/strided_rows.hpp"
#include "nn/thread_pool.hpp"
#include "nn/work_split.hpp"
#include "scan/force_inline.hpp"

namespace snn {
namespace nn {
namespace {

// The rows one step of one batch row reads and writes, each at the segment's first neuron.
template <class Step>
struct BackwardRows {
    const char *now[Step::outputs];
    const char *before[Step::outputs];
    const char *grads[Step::outputs];
    const float *initial[Step::states];  // at t = 0
    char *grad_x;
    float *carried[Step::adjoints > 0 ? Step::adjoints : 1];
};

template <class L, bool First, class Step, class Surrogate>
QUORVEL_FORCE_INLINE void backward_lanes(const Step &step, const Surrogate &surrogate, Index d, Index i,
                                         const BackwardRows<Step> &r, const SumsAt &sums) {
    const auto c = step.template constants<L>(d);
    const Index at = i * float_size;
    // Outputs that are not saved read as zeros. Filled by splat rather than
    // value-initialised: GCC -O2 zeroes an aggregate of vectors with rep stos,
    // which costs more than the step itself.
    Vectors<L, Step::outputs> now, before, grads;
    QUORVEL_UNROLL
    for (int k = 0; k < Step::outputs; ++k) {
        now.v[k] = (Step::saved_now & output_bit(k)) ? L::load(r.now[k] + at) : L::splat(0.0f);
        before.v[k] = L::splat(0.0f);
        if constexpr (!First) {
            if (Step::saved_before & output_bit(k)) {
                before.v[k] = L::load(r.before[k] + at);
            }
        }
        grads.v[k] = L::load(r.grads[k] + at);
    }
    if constexpr (First) {
        Vectors<L, Step::states> initial;
        QUORVEL_UNROLL
        for (int k = 0; k < Step::states; ++k) {
            initial.v[k] = L::load(r.initial[k] + i);
        }
        step.template before_first<L>(c, initial.v, before.v);
    }
    Vectors<L, Step::adjoints> carried;
    QUORVEL_UNROLL
    for (int k = 0; k < Step::adjoints; ++k) {
        carried.v[k] = L::load(r.carried[k] + i);
    }
    const typename L::vec grad_x = step.template backward<L>(c, surrogate, now.v, before.v, grads.v, carried.v,
                                                             SumsAt{sums.at + d, sums.stride});
    QUORVEL_UNROLL
    for (int k = 0; k < Step::adjoints; ++k) {
        L::store(r.carried[k] + i, carried.v[k]);
    }
    store_bytes(r.grad_x + at, grad_x);
}

template <bool First, class Step, class Surrogate>
inline void backward_row(const Step &step, const Surrogate &surrogate, Index d0, Index n, const BackwardRows<Step> &r,
                         const SumsAt &sums) {
    Index i = 0;
    for (; i + VectorLanes::width <= n; i += VectorLanes::width) {
        backward_lanes<VectorLanes, First>(step, surrogate, d0 + i, i, r, sums);
    }
    for (; i < n; ++i) {
        backward_lanes<PortableLanes, First>(step, surrogate, d0 + i, i, r, sums);
    }
}

// `carried` holds the adjoints of every neuron, k of (b, d) at
// [(k*B + b)*D + d], zeros on entry; `group_sums` sum k of neuron d for row
// group g at [(g*sums + k)*D + d], -0.0 on entry; `scratch` the tile's rows
// (what an earlier tile left there is never read).
template <class Step, class Surrogate>
void backward_tile(const Step &step, const Surrogate &surrogate, const PassShape &shape, const BackwardArrays &p,
                   const Tile &tile, float *carried, double *group_sums, float *scratch) {
    const Index B = shape.batch, D = shape.features, d0 = tile.feature_begin, n = tile.feature_end - d0;
    constexpr int O = Step::outputs;
    float *now_rows = scratch, *before_rows = now_rows + O * n, *grad_rows = before_rows + O * n;
    float *initial_rows = grad_rows + O * n, *grad_x_rows = initial_rows + Step::states * n;
    // n zeros, for the gradients that are absent: set here, as the scratch was another tile's.
    float *const zeros = grad_x_rows + n;
    std::fill_n(zeros, n, 0.0f);
    const SumsAt sums{group_sums + tile.row_group * Step::sums * D, D};
    for (Index t = shape.steps - 1; t >= 0; --t) {
        for (Index b = tile.row_begin; b < tile.row_end; ++b) {
            BackwardRows<Step> r{};
            for (int k = 0; k < O; ++k) {
                if (Step::saved_now & output_bit(k)) {
                    r.now[k] = readable_segment(p.saved[k], b, t, d0, n, now_rows + k * n);
                }
                if (t > 0 && (Step::saved_before & output_bit(k))) {
                    r.before[k] = readable_segment(p.saved[k], b, t - 1, d0, n, before_rows + k * n);
                }
                r.grads[k] = p.grad_outputs[k].data == nullptr
                                 ? reinterpret_cast<const char *>(zeros)
                                 : readable_segment(p.grad_outputs[k], b, t, d0, n, grad_rows + k * n);
            }
            for (int k = 0; k < Step::adjoints; ++k) {
                r.carried[k] = carried + (k * B + b) * D + d0;
            }
            r.grad_x = writable_segment(p.grad_currents, b, t, d0, grad_x_rows);
            if (t > 0 || Step::saved_before == 0) {
                backward_row<false>(step, surrogate, d0, n, r, sums);
            } else {
                for (int k = 0; k < Step::states; ++k) {
                    read_state_segment(p.initial[k], b, d0, n, initial_rows + k * n);
                    r.initial[k] = initial_rows + k * n;
                }
                backward_row<true>(step, surrogate, d0, n, r, sums);
            }
            publish_segment(p.grad_currents, b, t, d0, n, grad_x_rows);
        }
    }
    // The adjoints out of step 0 give the initial states' gradients.
    for (Index b = tile.row_begin; b < tile.row_end; ++b) {
        const auto finish = [&](auto lanes, Index i) {
            using L = decltype(lanes);
            Vectors<L, Step::adjoints> a;
            QUORVEL_UNROLL
            for (int k = 0; k < Step::adjoints; ++k) {
                a.v[k] = L::load(carried + (k * B + b) * D + d0 + i);
            }
            Vectors<L, Step::states> g;
            step.template initial_gradient<L>(step.template constants<L>(d0 + i), a.v, g.v);
            QUORVEL_UNROLL
            for (int k = 0; k < Step::states; ++k) {
                L::store(p.grad_initial[k] + b * D + d0 + i, g.v[k]);
            }
        };
        Index i = 0;
        for (; i + VectorLanes::width <= n; i += VectorLanes::width) {
            finish(VectorLanes{}, i);
        }
        for (; i < n; ++i) {
            finish(PortableLanes{}, i);
        }
    }
}

// The scratch of the tiles that run at once: `slots` of them (the thread
// count, or fewer tiles), each task taking a free one for its length, so that
// a pass with many tiles (one per four rows) zeroes and touches a thread's
// worth of scratch, not a tile's worth per tile.
class ScratchSlots {
public:
    ScratchSlots(float *memory, Index per_slot, int slots) : memory_(memory), per_slot_(per_slot) {
        for (int k = slots - 1; k >= 0; --k) {
            free_.push_back(k);
        }
    }
    float *take() {
        std::lock_guard<std::mutex> guard(lock_);
        const int k = free_.back();
        free_.pop_back();
        return memory_ + k * per_slot_;
    }
    void give(float *slot) {
        std::lock_guard<std::mutex> guard(lock_);
        free_.push_back(static_cast<int>((slot - memory_) / per_slot_));
    }

private:
    float *memory_;
    Index per_slot_;
    std::mutex lock_;
    std::vector<int> free_;
};

// All extents at least 1; the outputs must not overlap the inputs or each
// other. Throws std::bad_alloc before any work starts if its memory cannot be had.
template <class Step, class Surrogate>
void run_backward(const Step &step, const Surrogate &surrogate, const PassShape &shape, const BackwardArrays &p) {
    static_assert(is_neuron_step<Step, VectorLanes>() && is_neuron_step<Step, PortableLanes>(), "");
    const TileGrid grid = split_backward(shape.batch, shape.features, shape.threads);
    const Index width = grid.tile(0).feature_end - grid.tile(0).feature_begin + feature_block;
    const Index per_tile = (3 * Step::outputs + Step::states + 2) * width;
    const int slots = std::min(grid.count(), std::max(shape.threads, 1));
    const Index adjoints = p.adjoints != nullptr ? 0 : std::max(Step::adjoints, 1) * shape.batch * shape.features;
    const result_memory::WorkMemory<float> memory(static_cast<std::size_t>(adjoints + slots * per_tile));
    std::fill_n(memory.get(), adjoints + slots * per_tile, 0.0f);
    const Index D = shape.features, sums = Step::sums * D;
    const result_memory::WorkMemory<double> group_sums(static_cast<std::size_t>(grid.row_groups * sums + 1));
    std::fill_n(group_sums.get(), grid.row_groups * sums, -0.0);
    float *carried = p.adjoints != nullptr ? p.adjoints : memory.get();
    ScratchSlots scratch(memory.get() + adjoints, per_tile, slots);
    auto task = [&](int index) {
        float *slot = scratch.take();
        backward_tile(step, surrogate, shape, p, grid.tile(index), carried, group_sums.get(), slot);
        scratch.give(slot);
    };
    parallel_for(grid.count(), shape.threads, task);
    // Each sum over the groups in order, from -0.0; the groups walked in memory order. Additions
    // alone (nothing to contract), each sum's in its order whether the loop runs on lanes or not.
    double *const totals = p.sums;
    std::fill_n(totals, sums, -0.0);
    for (int g = 0; g < grid.row_groups; ++g) {
        const double *group = group_sums.get() + g * sums;
        for (Index i = 0; i < sums; ++i) {
            totals[i] = totals[i] + group[i];
        }
    }
}

} // namespace
} // namespace nn
} // namespace snn
