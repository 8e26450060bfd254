// This kernel's table of the training passes (neuron_kernels.hpp), from the
// passes its other files define. Constant-initialised: it holds only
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

extern const NeuronPasses<LeakySettings> leaky_passes;
extern const NeuronPasses<LifNodeSettings> lif_node_passes;
extern const NeuronPasses<SynapticSettings> synaptic_passes;
extern const NeuronPasses<CurrentBasedSettings> current_based_passes;
extern const NeuronPasses<AdaptiveSettings> adaptive_passes;
void scan_backward(const ScanBackwardProblem &problem);
bool spike_product(const SpikeProductProblem &problem);
bool spike_weight_gradient(const SpikeGradientProblem &problem);
void dense_product(const DenseProductProblem &problem);

extern const NeuronKernel kernel{QUORVEL_KERNEL_NAME, QUORVEL_KERNEL_SUPPORTED, &leaky_passes, &lif_node_passes,
                                 &synaptic_passes, &current_based_passes, &adaptive_passes, &scan_backward,
                                 &spike_product, &spike_weight_gradient, &dense_product};

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
