/*
 * Gathers the kernel objects into one array whose order is the order of preference: best_kernel
 * takes the first whose CPU check passes.
 */
#include "scan/kernel_registry.hpp"

#include <cstring>
#include <iterator>

#include "scan/kernel_list.hpp"

namespace snn {
namespace scan {

// Each defined by scan/kernel/kernel.cpp, compiled for that kernel.
#define QUORVEL_DECLARE_KERNEL(name) namespace name { extern const Kernel kernel; }
QUORVEL_FOR_EACH_KERNEL(QUORVEL_DECLARE_KERNEL)
#undef QUORVEL_DECLARE_KERNEL

namespace {

#define QUORVEL_LIST_KERNEL(name) &name::kernel,
const Kernel *const kernels[] = {QUORVEL_FOR_EACH_KERNEL(QUORVEL_LIST_KERNEL)};
#undef QUORVEL_LIST_KERNEL

} // namespace

KernelList registered_kernels() { return {kernels, std::size(kernels)}; }

const Kernel &best_kernel() {
    // The static local runs the CPU checks once, on the first call.
    static const Kernel &kernel = first_supported(kernels);
    return kernel;
}

// Matches the name alone, so a caller must ask supported() before running the result.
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
