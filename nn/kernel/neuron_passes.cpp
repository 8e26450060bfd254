// This kernel's two passes of every neuron of nn/neuron_list.hpp: the
// drivers (neuron_passes.hpp) on each neuron's step. The drivers come first:
// they bring in the kernel's lanes, with which the list's headers declare
// their steps.
#include "nn/kernel/neuron_passes.hpp"
#include "nn/neuron_list.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {

#define QUORVEL_NN_DEFINE_PASSES(name, Settings) \
    extern constexpr NeuronPasses<Settings> name##_passes = passes_of<Settings>();

QUORVEL_NN_NEURONS(QUORVEL_NN_DEFINE_PASSES)
#undef QUORVEL_NN_DEFINE_PASSES

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
