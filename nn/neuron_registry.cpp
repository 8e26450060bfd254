#include <iterator>

#include "nn/neuron_kernels.hpp"
#include "scan/kernel_list.hpp"

namespace snn {
namespace nn {

// Each defined by nn/kernel/kernel.cpp, compiled for that kernel.
#define QUORVEL_DECLARE_KERNEL(name) namespace name { extern const NeuronKernel kernel; }
QUORVEL_FOR_EACH_KERNEL(QUORVEL_DECLARE_KERNEL)
#undef QUORVEL_DECLARE_KERNEL

namespace {

#define QUORVEL_LIST_KERNEL(name) &name::kernel,
const NeuronKernel *const kernels[] = {QUORVEL_FOR_EACH_KERNEL(QUORVEL_LIST_KERNEL)};
#undef QUORVEL_LIST_KERNEL

} // namespace

NeuronKernelList neuron_kernels() { return {kernels, std::size(kernels)}; }

const NeuronKernel &best_neuron_kernel() {
    static const NeuronKernel &kernel = scan::first_supported(kernels);
    return kernel;
}

// The scan's backward pass on the widest kernel (declared in scan_backward.hpp).
void scan_backward(const ScanBackwardProblem &problem) { best_neuron_kernel().scan_backward(problem); }

// The products with spikes on the widest kernel (declared in spike_product.hpp).
bool spike_product(const SpikeProductProblem &problem) { return best_neuron_kernel().spike_product(problem); }
bool spike_weight_gradient(const SpikeGradientProblem &problem) {
    return best_neuron_kernel().spike_weight_gradient(problem);
}

} // namespace nn
} // namespace snn
