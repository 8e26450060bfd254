// A neuron's two passes on this kernel's lanes: the step of its settings,
// the surrogate of the backward's, and the drivers. Each neuron's file in
// nn/kernel/ instantiates these for its step.
#pragma once

#include "nn/neuron_backward.hpp"
#include "nn/neuron_forward.hpp"
#include "nn/neuron_kernels.hpp"
#include "nn/surrogates.hpp"

namespace snn {
namespace nn {
namespace {

// WithStep(settings, run) calls run(step) with the step for those settings.
template <class Settings, class WithStep>
constexpr NeuronPasses<Settings> passes_of(WithStep) {
    return {[](const Settings &settings, const PassShape &shape, const ForwardArrays &arrays) {
                WithStep{}(settings, [&](const auto &step) { run_forward(step, shape, arrays); });
            },
            [](const Settings &settings, const SurrogateSettings &surrogate, const PassShape &shape,
               const BackwardArrays &arrays) {
                WithStep{}(settings, [&](const auto &step) {
                    using Step = std::decay_t<decltype(step)>;
                    if constexpr (Step::spike_output < 0) {
                        run_backward(step, NoSpikeGradient{}, shape, arrays);
                    } else {
                        const bool spike_gradient = arrays.grad_outputs[Step::spike_output].data != nullptr;
                        with_surrogate(surrogate, spike_gradient,
                                       [&](const auto &chosen) { run_backward(step, chosen, shape, arrays); });
                    }
                });
            }};
}

} // namespace
} // namespace nn
} // namespace snn
