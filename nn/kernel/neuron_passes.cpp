// This kernel's two passes of every neuron of nn/neuron_list.hpp: the
// drivers (neuron_passes.hpp) on each neuron's step.
#include "nn/kernel/neuron_passes.hpp"
#include "nn/neuron_list.hpp"
#include "nn/steps/adaptive_step.hpp"
#include "nn/steps/current_based_step.hpp"
#include "nn/steps/leaky_step.hpp"
#include "nn/steps/lif_node_step.hpp"
#include "nn/steps/synaptic_step.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

#define QUORVEL_NN_DEFINE_PASSES(name, Settings)                         \
    struct name##_with_step {                                            \
        template <class Run>                                             \
        void operator()(const Settings &settings, Run &&run) const {     \
            with_##name##_step(settings, run);                           \
        }                                                                \
    };                                                                   \
    extern constexpr NeuronPasses<Settings> name##_passes = passes_of<Settings>(name##_with_step{});

QUORVEL_NN_NEURONS(QUORVEL_NN_DEFINE_PASSES)
#undef QUORVEL_NN_DEFINE_PASSES

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
