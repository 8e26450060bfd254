// Every neuron of the native passes, one line each: X(name, Settings), with
// its step in nn/steps/<name>_step.hpp (the struct and with_<name>_step, which
// picks the compile-time variant for the settings) and its Settings in
// neuron_settings.hpp. Derived from this list: the members of a kernel's
// table (neuron_kernels.hpp), each kernel's passes (kernel/neuron_passes.cpp)
// and the table itself (kernel/kernel.cpp).
#pragma once

#define QUORVEL_NN_NEURONS(X)                  \
    X(leaky, LeakySettings)                    \
    X(lif_node, LifNodeSettings)               \
    X(synaptic, SynapticSettings)              \
    X(current_based, CurrentBasedSettings)     \
    X(adaptive, AdaptiveSettings)
