/*
 * Defines this kernel's training passes for CurrentBasedSettings, built around
 * with_current_based_step.
 */
#include "nn/kernel/neuron_passes.hpp"
#include "nn/steps/current_based_step.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

// A function template cannot be passed as a value, but an object with a templated call operator
// can.
struct WithCurrentBasedStep {
    template <class Run>
    void operator()(const CurrentBasedSettings &settings, Run &&run) const {
        with_current_based_step(settings, run);
    }
};

extern constexpr NeuronPasses<CurrentBasedSettings> current_based_passes =
    passes_of<CurrentBasedSettings>(WithCurrentBasedStep{});

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
