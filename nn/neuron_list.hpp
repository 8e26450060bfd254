// Every neuron of the native passes, one line each: X(name, Settings), with
// its step and its Settings in nn/steps/<name>_step.hpp, included here. The
// Settings (free of lanes) are read by name from NeuronArguments; the step
// part of the header is compiled in the kernels only (nn/kernel/). Derived
// from this list: each kernel's passes and table (neuron_kernels.hpp,
// kernel/neuron_passes.cpp, kernel/kernel.cpp), the bindings
// (`neuron_forward`, `neuron_backward`, `neuron_names`) and the native tests
// that compare every kernel's passes.
#pragma once

#include "nn/steps/cuba_step.hpp"
#include "nn/steps/leaky_step.hpp"
#include "nn/steps/lif_node_step.hpp"
#include "nn/steps/lsnn_step.hpp"
#include "nn/steps/parametric_lif_node_step.hpp"
#include "nn/steps/synaptic_step.hpp"

#define QUORVEL_NN_NEURONS(X)                      \
    X(leaky, LeakySettings)                        \
    X(lif_node, LifNodeSettings)                   \
    X(synaptic, SynapticSettings)                  \
    X(cuba, CubaSettings)                          \
    X(lsnn, LsnnSettings)                          \
    X(parametric_lif_node, ParametricLifNodeSettings)
