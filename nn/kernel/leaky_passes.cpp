/*
 * Defines the leaky neuron's passes, whose address kernel.cpp stores in this kernel's table.
 */
#include "nn/kernel/neuron_passes.hpp"
#include "nn/steps/leaky_step.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

struct WithLeakyStep {
    template <class Run>
    void operator()(const LeakySettings &settings, Run &&run) const {
        // run has a name here, so it goes on as an lvalue even when the caller passed a temporary.
        with_leaky_step(settings, run);
    }
};

extern constexpr NeuronPasses<LeakySettings> leaky_passes = passes_of<LeakySettings>(WithLeakyStep{});

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
