#include "nn/scan_backward.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "nn/kernel_lanes.hpp"
#include "nn/float64_sums.hpp"
#include "scan/float_load.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;

constexpr Index float_bytes = Index{sizeof(float)};

// One batch row at one step: where its operands lie, `*_stride` bytes
// apart along the features, and where its results go.
struct StepRow {
    const char *gate;       // g[b, t, :]
    const char *gate_next;  // g at the step visited before, or null at the first step visited
    const char *input;      // u[b, t, :]
    const char *grad;       // G[b, t, :]
    const char *previous;   // h at the step before t in the forward scan's order, or s[b, :]
    Index gate_stride;
    Index input_stride;
    Index grad_stride;
    Index previous_stride;
    float *adjoint;         // lam[b, :], carried from step to step
    float *input_adjoint;   // mu[b, :], carried when dL/du follows the scan's recurrence
    float *grad_input;      // dL/du[b, t, :]
    float *terms;           // lam * (h_prev - u) for each feature, or null
    double *sums;           // or added to these, one per feature, instead
};

template <class L>
struct ContiguousFeatures {
    static typename L::vec at(const char *row, Index d, Index) { return L::load(row + d * float_bytes); }
};

struct StridedFeature {
    static float at(const char *row, Index d, Index stride) { return scan::load_float(row + d * stride); }
};

// Features d .. d + L::width - 1 of one row at one step.
template <class L, class Read, bool CarryInputAdjoint>
inline void advance(const StepRow &r, Index d) {
    using V = typename L::vec;
    const V upstream = Read::at(r.grad, d, r.grad_stride);
    const V gate = Read::at(r.gate, d, r.gate_stride);
    const V adjoint = r.gate_next == nullptr
                          ? upstream
                          : L::add(upstream, L::mul(Read::at(r.gate_next, d, r.gate_stride), L::load(r.adjoint + d)));
    const V complement = L::sub(L::splat(1.0f), gate);
    if constexpr (CarryInputAdjoint) {
        // The scan's own step, from a zero state: p = g*mu, q = (1 - g)*G, mu = p + q.
        const V state = r.gate_next == nullptr ? L::splat(0.0f) : L::load(r.input_adjoint + d);
        const V input_adjoint = L::add(L::mul(gate, state), L::mul(complement, upstream));
        L::store(r.input_adjoint + d, input_adjoint);
        L::store(r.grad_input + d, input_adjoint);
    } else {
        L::store(r.grad_input + d, L::mul(complement, adjoint));
    }
    L::store(r.adjoint + d, adjoint);
    if (r.terms != nullptr || r.sums != nullptr) {
        const V difference = L::sub(Read::at(r.previous, d, r.previous_stride), Read::at(r.input, d, r.input_stride));
        const V term = L::mul(adjoint, difference);
        if (r.sums != nullptr) {
            add_terms(r.sums + d, term);
        } else {
            L::store(r.terms + d, term);
        }
    }
}

template <bool CarryInputAdjoint>
void advance_row(const StepRow &r, Index features, bool contiguous) {
    Index d = 0;
    if (contiguous) {
        for (; d + VectorLanes::width <= features; d += VectorLanes::width) {
            advance<VectorLanes, ContiguousFeatures<VectorLanes>, CarryInputAdjoint>(r, d);
        }
    }
    for (; d < features; ++d) {
        advance<PortableLanes, StridedFeature, CarryInputAdjoint>(r, d);
    }
}

// How the gate's gradient is formed from the terms of each step.
enum class GateSum {
    none,        // not wanted
    direct,      // the gate varies along every axis: each term is one element
    each_step,   // varies in time, summed over rows or features: a sum per step
    over_steps,  // constant in time: a sum per chain over the steps, then over chains
};

bool summed_along(Index gate_extent, Index extent) { return gate_extent == 1 && extent > 1; }

bool all_finite(const ScanBackwardProblem &p) {
    for (Index b = 0; b < p.batch; ++b) {
        for (Index d = 0; d < p.features; ++d) {
            const float g = scan::load_float(p.gate.data + b * p.gate.strides[0] + d * p.gate.strides[2]);
            if (!std::isfinite(g)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

namespace QUORVEL_KERNEL {

void scan_backward(const ScanBackwardProblem &p) {
    const Index batch = p.batch;
    const Index steps = p.steps;
    const Index features = p.features;
    const std::size_t chains = static_cast<std::size_t>(batch * features);

    const Index gate_rows = p.gate_extents[0];
    const Index gate_features = p.gate_extents[2];
    const bool gate_in_time = p.gate_extents[1] == steps;
    GateSum gate_sum = GateSum::none;
    if (p.grad_gate != nullptr) {
        const bool summed_in_step = summed_along(gate_rows, batch) || summed_along(gate_features, features);
        gate_sum = steps > 1 && !gate_in_time ? GateSum::over_steps
                   : summed_in_step         ? GateSum::each_step
                                            : GateSum::direct;
    }
    const std::size_t gate_sums = static_cast<std::size_t>(gate_rows * gate_features);

    const bool constant_gate = steps == 1 || p.gate.strides[1] == 0;
    const bool carry_input_adjoint = constant_gate && all_finite(p);
    // The vector lanes read features that lie side by side; the initial state
    // (often a broadcast zero) is read at one step only, which it alone decides.
    const bool contiguous = p.gate.strides[2] == float_bytes && p.input.strides[2] == float_bytes
                            && p.grad_states.strides[2] == float_bytes && p.states.strides[2] == float_bytes;
    const bool initial_contiguous = p.initial.strides[1] == float_bytes;

    std::vector<float> adjoint(chains);
    std::vector<float> input_adjoint(carry_input_adjoint ? chains : 0);
    // Terms summed over the features of a row go through a row of floats;
    // all others are added to their sums where they are formed.
    const bool terms_summed_in_row = gate_sum == GateSum::each_step && gate_features == 1 && features > 1;
    std::vector<float> terms(terms_summed_in_row ? static_cast<std::size_t>(features) : 0);
    std::vector<double> step_sums(gate_sum == GateSum::each_step ? gate_sums : 0, -0.0);
    std::vector<double> chain_sums(gate_sum == GateSum::over_steps ? chains : 0, -0.0);

    // A forward scan's adjoint runs from the last step to the first, and the
    // state before step t is h[t-1]; a reverse scan's, the other way round.
    const Index direction = p.reverse ? 1 : -1;
    const Index first_step = p.reverse ? 0 : steps - 1;
    for (Index i = 0; i < steps; ++i) {
        const Index t = first_step + direction * i;
        const Index before = t + direction;  // the step applied before t, in the forward scan
        const bool has_previous = before >= 0 && before < steps;
        for (Index b = 0; b < batch; ++b) {
            StepRow r;
            r.gate = p.gate.data + b * p.gate.strides[0] + t * p.gate.strides[1];
            r.gate_next = i == 0 ? nullptr : r.gate - direction * p.gate.strides[1];
            r.input = p.input.data + b * p.input.strides[0] + t * p.input.strides[1];
            r.grad = p.grad_states.data + b * p.grad_states.strides[0] + t * p.grad_states.strides[1];
            if (has_previous) {
                r.previous = p.states.data + b * p.states.strides[0] + before * p.states.strides[1];
                r.previous_stride = p.states.strides[2];
            } else {
                r.previous = p.initial.data + b * p.initial.strides[0];
                r.previous_stride = p.initial.strides[1];
            }
            r.gate_stride = p.gate.strides[2];
            r.input_stride = p.input.strides[2];
            r.grad_stride = p.grad_states.strides[2];
            r.adjoint = adjoint.data() + b * features;
            r.input_adjoint = carry_input_adjoint ? input_adjoint.data() + b * features : nullptr;
            r.grad_input = p.grad_input + b * p.grad_input_strides[0] + t * p.grad_input_strides[1];
            r.terms = gate_sum == GateSum::direct ? p.grad_gate + (b * steps + t) * features
                      : terms_summed_in_row         ? terms.data()
                                                    : nullptr;
            double *row_sums = gate_sum == GateSum::each_step
                                   ? step_sums.data() + (gate_rows == 1 ? 0 : b) * gate_features
                                   : nullptr;
            r.sums = gate_sum == GateSum::over_steps                        ? chain_sums.data() + b * features
                     : gate_sum == GateSum::each_step && !terms_summed_in_row ? row_sums
                                                                             : nullptr;
            const bool vectors = contiguous && (has_previous || initial_contiguous);
            if (carry_input_adjoint) {
                advance_row<true>(r, features, vectors);
            } else {
                advance_row<false>(r, features, vectors);
            }
            if (terms_summed_in_row) {
                for (Index d = 0; d < features; ++d) {
                    add_terms(row_sums, terms[static_cast<std::size_t>(d)]);
                }
            }
        }
        if (gate_sum == GateSum::each_step) {
            const Index gate_step = gate_in_time ? t : 0;
            for (Index k = 0; k < gate_rows * gate_features; ++k) {
                const Index row = k / gate_features;
                const Index feature = k % gate_features;
                p.grad_gate[(row * p.gate_extents[1] + gate_step) * gate_features + feature]
                    = static_cast<float>(step_sums[static_cast<std::size_t>(k)]);
                step_sums[static_cast<std::size_t>(k)] = -0.0;
            }
        }
    }

    // dL/ds = g * lam at the last step visited, the first the forward scan applied.
    const Index last = first_step + direction * (steps - 1);
    for (Index b = 0; b < batch; ++b) {
        const char *gate = p.gate.data + b * p.gate.strides[0] + last * p.gate.strides[1];
        for (Index d = 0; d < features; ++d) {
            p.grad_initial[b * features + d] = scan::ordered_mul(scan::load_float(gate + d * p.gate.strides[2]),
                                                                 adjoint[static_cast<std::size_t>(b * features + d)]);
        }
    }

    if (gate_sum == GateSum::over_steps) {
        std::vector<double> sums(gate_sums, -0.0);
        for (Index b = 0; b < batch; ++b) {
            for (Index d = 0; d < features; ++d) {
                const std::size_t k = static_cast<std::size_t>((gate_rows == 1 ? 0 : b) * gate_features
                                                               + (gate_features == 1 ? 0 : d));
                sums[k] = scan::ordered_add(sums[k], chain_sums[static_cast<std::size_t>(b * features + d)]);
            }
        }
        for (std::size_t k = 0; k < gate_sums; ++k) {
            p.grad_gate[k] = static_cast<float>(sums[k]);
        }
    }
}

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
