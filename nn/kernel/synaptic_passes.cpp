/*
 * Defines one kernel's synaptic_passes constant from a functor that forwards settings and a
 * callable to with_synaptic_step.
 */
#include "nn/kernel/neuron_passes.hpp"
#include "nn/steps/synaptic_step.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

struct WithSynapticStep {
    template <class Run>
    void operator()(const SynapticSettings &settings, Run &&run) const {
        with_synaptic_step(settings, run);
    }
};

// A namespace-scope constexpr defaults to internal linkage; extern makes it external.
extern constexpr NeuronPasses<SynapticSettings> synaptic_passes = passes_of<SynapticSettings>(WithSynapticStep{});

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
