// The kernels this build has, in one list that both registries read (the
// scan's, scan/kernel_registry.cpp, and the training passes',
// nn/neuron_registry.cpp): QUORVEL_FOR_EACH_KERNEL(X) expands X(name) for each,
// the widest first and the one-lane portable kernel last, as the build
// defines QUORVEL_HAVE_<NAME>_KERNEL (cmake/scan_kernels.cmake).
#pragma once

#include <cstddef>

#if defined(QUORVEL_HAVE_AVX2_KERNEL)
#define QUORVEL_IF_AVX2_KERNEL(X) X(avx2)
#else
#define QUORVEL_IF_AVX2_KERNEL(X)
#endif
#if defined(QUORVEL_HAVE_SSE2_KERNEL)
#define QUORVEL_IF_SSE2_KERNEL(X) X(sse2)
#else
#define QUORVEL_IF_SSE2_KERNEL(X)
#endif
#if defined(QUORVEL_HAVE_NEON_KERNEL)
#define QUORVEL_IF_NEON_KERNEL(X) X(neon)
#else
#define QUORVEL_IF_NEON_KERNEL(X)
#endif

#define QUORVEL_FOR_EACH_KERNEL(X) QUORVEL_IF_AVX2_KERNEL(X) QUORVEL_IF_SSE2_KERNEL(X) QUORVEL_IF_NEON_KERNEL(X) X(portable)

namespace snn {
namespace scan {

// The first of `kernels` that this CPU runs; the last (portable) runs on every CPU.
template <class Kernel, std::size_t N>
const Kernel &first_supported(const Kernel *const (&kernels)[N]) {
    for (const Kernel *kernel : kernels) {
        if (kernel->supported()) {
            return *kernel;
        }
    }
    return *kernels[N - 1];
}

} // namespace scan
} // namespace snn
