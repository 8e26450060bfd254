/*
 * Instantiates this kernel's training passes for AdaptiveSettings around the adaptive step.
 */
#include "nn/kernel/neuron_passes.hpp"
#include "nn/steps/adaptive_step.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

struct WithAdaptiveStep {
    template <class Run>
    void operator()(const AdaptiveSettings &settings, Run &&run) const {
        with_adaptive_step(settings, run);
    }
};

// Without extern, constexpr would give the table internal linkage and kernel.cpp could not link to
// it.
extern constexpr NeuronPasses<AdaptiveSettings> adaptive_passes =
    passes_of<AdaptiveSettings>(WithAdaptiveStep{});

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
