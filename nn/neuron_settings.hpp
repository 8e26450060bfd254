// What the neurons' passes share besides the arrays: the reset of the LIF
// neurons and the surrogate of a backward pass. Each neuron's own settings
// are declared beside its step (nn/steps/), read from NeuronArguments. Free
// of lanes and of Python: the bindings fill these, the steps (nn/steps/) and
// surrogates (surrogates.hpp) read them.
#pragma once

#include <cstdint>

#include "nn/neuron_arguments.hpp"

namespace snn {
namespace nn {

enum class LifReset : std::uint8_t { none, subtract, zero };

// snntorch's reset_mechanism, named in the argument `reset`.
inline LifReset read_lif_reset(NeuronArguments &a) {
    return static_cast<LifReset>(a.choice("reset", {"none", "subtract", "zero"}));
}

enum class SurrogateKind : std::uint8_t { given, fast_sigmoid, atan, sigmoid };

// What a binding hands a backward pass: the surrogate and its constants,
// each already rounded to float32 as the library rounds it.
struct SurrogateSettings {
    SurrogateKind kind;
    float scale;   // fast_sigmoid: the slope; atan: pi/2*alpha; sigmoid: alpha
    float height;  // atan: alpha/2
};

} // namespace nn
} // namespace snn
