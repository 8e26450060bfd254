// This kernel's table of the training passes (neuron_kernels.hpp), from the
// passes its other files define, the neurons' in the order of their list. Constant-initialised: it holds only
// addresses, so no static initialiser runs in a kernel's objects.
#include "nn/neuron_kernels.hpp"
#include "scan/cpu_support.hpp"
#include "scan/kernel/kernel_lanes.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

using scan::cpu_runs_any;
using scan::cpu_runs_avx2;
using scan::cpu_runs_baseline;

#define QUORVEL_NN_DECLARE_PASSES(name, Settings) extern const NeuronPasses<Settings> name##_passes;
QUORVEL_NN_NEURONS(QUORVEL_NN_DECLARE_PASSES)
#undef QUORVEL_NN_DECLARE_PASSES
void scan_backward(const ScanBackwardProblem &problem);
bool spike_product(const SpikeProductProblem &problem);
bool spike_product_gathered(const SpikeProductProblem &problem, bool *weights_finite);
bool spike_weight_gradient(const SpikeGradientProblem &problem);
void dense_product(const DenseProductProblem &problem);

#define QUORVEL_NN_PASSES_ADDRESS(name, Settings) &name##_passes,
extern const NeuronKernel kernel{QUORVEL_KERNEL_NAME, QUORVEL_KERNEL_SUPPORTED,
                                 QUORVEL_NN_NEURONS(QUORVEL_NN_PASSES_ADDRESS) &scan_backward, &spike_product,
                                 &spike_product_gathered, &spike_weight_gradient, &dense_product};
#undef QUORVEL_NN_PASSES_ADDRESS

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
