#include "scan/kernel_registry.hpp"

#include <cstring>
#include <iterator>

namespace snn {
namespace scan {

// Each defined by scan/kernel/kernel.cpp, compiled for that kernel.
#if defined(QUORVEL_HAVE_AVX2_KERNEL)
namespace avx2 { extern const Kernel kernel; }
#endif
#if defined(QUORVEL_HAVE_SSE2_KERNEL)
namespace sse2 { extern const Kernel kernel; }
#endif
#if defined(QUORVEL_HAVE_NEON_KERNEL)
namespace neon { extern const Kernel kernel; }
#endif
namespace portable { extern const Kernel kernel; }

namespace {

const Kernel *const kernels[] = {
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

const Kernel &first_supported() {
    for (const Kernel *kernel : kernels) {
        if (kernel->supported()) {
            return *kernel;
        }
    }
    return portable::kernel;
}

} // namespace

KernelList registered_kernels() { return {kernels, std::size(kernels)}; }

const Kernel &best_kernel() {
    static const Kernel &kernel = first_supported();
    return kernel;
}

const Kernel *kernel_named(const char *name) {
    for (const Kernel *kernel : kernels) {
        if (std::strcmp(kernel->name, name) == 0) {
            return kernel;
        }
    }
    return nullptr;
}

} // namespace scan
} // namespace snn
