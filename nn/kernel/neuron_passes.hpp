// A neuron's two passes on this kernel's lanes: the step of its settings
// (with_step, beside the step in nn/steps/), the surrogate of the backward's,
// and the drivers.
#pragma once

#include <type_traits>

#include "nn/neuron_backward.hpp"
#include "nn/neuron_forward.hpp"
#include "nn/surrogates.hpp"
// After the drivers: the list's headers declare their steps where the lanes are.
#include "nn/neuron_kernels.hpp"

namespace snn {
namespace nn {
namespace {

template <class Step, class = void>
struct ScalarSums : std::false_type {};
template <class Step>
struct ScalarSums<Step, std::void_t<decltype(Step::scalar_sums)>> : std::bool_constant<Step::scalar_sums> {};

template <class Step, class = void>
struct SurrogateAlways : std::false_type {};
template <class Step>
struct SurrogateAlways<Step, std::void_t<decltype(Step::surrogate_always)>>
    : std::bool_constant<Step::surrogate_always> {};

template <class Step>
constexpr NeuronLayout layout_of() {
    return {Step::states,
            Step::outputs,
            Step::spike_output,
            Step::sums,
            Step::saved_now | Step::saved_before,
            Step::saved_before != 0,
            ScalarSums<Step>::value,
            SurrogateAlways<Step>::value,
            Step::state_names,
            Step::output_names};
}

template <class Settings>
constexpr NeuronPasses<Settings> passes_of() {
    return {[](const Settings &settings) {
                NeuronLayout layout{};
                with_step(settings, [&](const auto &step) { layout = layout_of<std::decay_t<decltype(step)>>(); });
                return layout;
            },
            [](const Settings &settings, const PassShape &shape, const ForwardArrays &arrays) {
                with_step(settings, [&](const auto &step) { run_forward(step, shape, arrays); });
            },
            [](const Settings &settings, const SurrogateSettings &surrogate, const PassShape &shape,
               const BackwardArrays &arrays) {
                with_step(settings, [&](const auto &step) {
                    using Step = std::decay_t<decltype(step)>;
                    if constexpr (Step::spike_output < 0) {
                        run_backward(step, NoSpikeGradient{}, shape, arrays);
                    } else {
                        // Absent, dL/dspikes is zero (the drivers read zeros for it).
                        const bool spike_gradient = SurrogateAlways<Step>::value
                                                    || arrays.grad_outputs[Step::spike_output].data != nullptr;
                        with_surrogate(surrogate, spike_gradient,
                                       [&](const auto &chosen) { run_backward(step, chosen, shape, arrays); });
                    }
                });
            }};
}

} // namespace
} // namespace nn
} // namespace snn
