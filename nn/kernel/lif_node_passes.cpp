/*
 * Builds the passes for LifNodeSettings inside the QUORVEL_KERNEL namespace, which keeps different
 * kernels' tables apart at link time.
 */
#include "nn/kernel/neuron_passes.hpp"
#include "nn/steps/lif_node_step.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

struct WithLifNodeStep {
    template <class Run>
    void operator()(const LifNodeSettings &settings, Run &&run) const {
        with_lif_node_step(settings, run);
    }
};

// kernel.cpp declares this by pasting _passes onto a name from its neuron list, so a rename must
// match there.
extern constexpr NeuronPasses<LifNodeSettings> lif_node_passes = passes_of<LifNodeSettings>(WithLifNodeStep{});

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
