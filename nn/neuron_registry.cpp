#include <iterator>

#include "nn/neuron_kernels.hpp"

namespace snn {
namespace nn {

// Each defined by nn/kernel/kernel.cpp, compiled for that kernel.
#if defined(QUORVEL_HAVE_AVX2_KERNEL)
namespace avx2 { extern const NeuronKernel kernel; }
#endif
#if defined(QUORVEL_HAVE_SSE2_KERNEL)
namespace sse2 { extern const NeuronKernel kernel; }
#endif
#if defined(QUORVEL_HAVE_NEON_KERNEL)
namespace neon { extern const NeuronKernel kernel; }
#endif
namespace portable { extern const NeuronKernel kernel; }

namespace {

const NeuronKernel *const kernels[] = {
#if defined(QUORVEL_HAVE_AVX2_KERNEL)
    &avx2::kernel,
#endif
#if defined(QUORVEL_HAVE_SSE2_KERNEL)
    &sse2::kernel,
#endif
#if defined(QUORVEL_HAVE_NEON_KERNEL)
    &neon::kernel,
#endif
    &portable::kernel,
};

const NeuronKernel &first_supported() {
    for (const NeuronKernel *kernel : kernels) {
        if (kernel->supported()) {
            return *kernel;
        }
    }
    return portable::kernel;
}

} // namespace

NeuronKernelList neuron_kernels() { return {kernels, std::size(kernels)}; }

const NeuronKernel &best_neuron_kernel() {
    static const NeuronKernel &kernel = first_supported();
    return kernel;
}

// The scan's backward pass on the widest kernel (declared in scan_backward.hpp).
void scan_backward(const ScanBackwardProblem &problem) { best_neuron_kernel().scan_backward(problem); }

} // namespace nn
} // namespace snn
