// How a neuron is declared beside its step (nn/steps/): its settings, read
// by name from the arguments a caller gives, and the layout of its passes.
// Free of lanes and of Python: the bindings implement NeuronArguments over a
// Python mapping, the native tests over fixed values, and one generic binding
// serves every neuron of the list (neuron_list.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace snn {
namespace nn {

// What a value must be, checked where it is read (after rounding to float32).
enum class ValueRule : std::uint8_t {
    any,            // a float, NaN and infinities included
    finite,
    unit_interval,  // in [0, 1]
    above_one,      // finite and > 1
};

// The named arguments of one pass, for D neurons. Each reader throws
// std::invalid_argument naming the argument when it is missing or breaks its
// rule; what a pointer returns stays valid as long as the arguments do.
class NeuronArguments {
public:
    virtual ~NeuronArguments() = default;
    // D contiguous floats: one number for every neuron, or one per neuron.
    virtual const float *per_neuron(const char *name, ValueRule rule) = 0;
    // One number for all neurons.
    virtual float number(const char *name, ValueRule rule) = 0;
    // Whether the argument is given (not None): optional numbers.
    virtual bool given(const char *name) = 0;
    virtual bool flag(const char *name) = 0;
    // The index of the argument's text among `choices`.
    virtual std::size_t choice(const char *name, std::initializer_list<const char *> choices) = 0;
};

// What the binding needs to know of the step that a neuron's settings pick
// (neuron_step.hpp has the meaning of each count).
struct NeuronLayout {
    int states;
    int outputs;
    int spike_output;
    int sums;
    unsigned saved;            // bit k: the backward reads output k
    bool reads_initial;        // the backward reads the initial states (saved_before)
    bool scalar_sums;          // each sum is of one number shared by all neurons: summed over them too
    bool surrogate_always;     // the surrogate applies with no dL/dspikes given ("given" does not)
    const char *const *state_names;
    const char *const *output_names;
};

} // namespace nn
} // namespace snn
