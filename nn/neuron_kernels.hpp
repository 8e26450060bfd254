// The training kernels: every pass of quorvel_nn compiled once per
// instruction set (the files of nn/kernel/, built as the scan's are:
// cmake/nn_kernels.cmake), in one table per kernel. The list of kernels is
// the scan's (scan/kernel_registry.hpp): the same names, order and CPU
// checks, so the nn passes run on the widest kernel this CPU supports, and
// every kernel gives the same bits.
#pragma once

#include <cstddef>

#include "nn/dense_product.hpp"
#include "nn/neuron_arguments.hpp"
#include "nn/neuron_list.hpp"
#include "nn/neuron_problem.hpp"
#include "nn/neuron_settings.hpp"
#include "nn/scan_backward.hpp"
#include "nn/spike_product.hpp"

namespace snn {
namespace nn {

// A neuron's two passes, given its settings: the forward writes the step's
// outputs; the backward its gradients and parameter sums (neuron_problem.hpp);
// the layout says what the step those settings pick takes and gives.
template <class Settings>
struct NeuronPasses {
    NeuronLayout (*layout)(const Settings &);
    void (*forward)(const Settings &, const PassShape &, const ForwardArrays &);
    void (*backward)(const Settings &, const SurrogateSettings &, const PassShape &, const BackwardArrays &);
};

struct NeuronKernel {
    const char *name;
    bool (*supported)();
    // One member per neuron, named as in the list: `kernel.leaky->forward(...)`.
#define QUORVEL_NN_PASSES_MEMBER(name, Settings) const NeuronPasses<Settings> *name;
    QUORVEL_NN_NEURONS(QUORVEL_NN_PASSES_MEMBER)
#undef QUORVEL_NN_PASSES_MEMBER
    void (*scan_backward)(const ScanBackwardProblem &);
    bool (*spike_product)(const SpikeProductProblem &);
    bool (*spike_product_gathered)(const SpikeProductProblem &, bool *weights_finite);
    bool (*spike_weight_gradient)(const SpikeGradientProblem &);
    void (*dense_product)(const DenseProductProblem &);
};

struct NeuronKernelList {
    const NeuronKernel *const *first;
    std::size_t count;
    const NeuronKernel *const *begin() const { return first; }
    const NeuronKernel *const *end() const { return first + count; }
};

NeuronKernelList neuron_kernels();

// The widest kernel this CPU runs, which the bindings use.
const NeuronKernel &best_neuron_kernel();

} // namespace nn
} // namespace snn
