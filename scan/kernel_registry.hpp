// The kernels this build has, in one list: the widest first, the one-lane
// portable kernel last. gated_scan runs the first that this CPU supports;
// the native tests run every one it supports, and the native benchmarks
// take one by name. The module reads no environment variable, so nothing
// overrides the choice at run time.
#pragma once

#include <cstddef>

#include "scan/kernel.hpp"

namespace snn {
namespace scan {

struct KernelList {
    const Kernel *const *first;
    std::size_t count;
    const Kernel *const *begin() const { return first; }
    const Kernel *const *end() const { return first + count; }
};

KernelList registered_kernels();

// The widest kernel this CPU runs, which gated_scan uses.
const Kernel &best_kernel();

// The registered kernel of that name ("avx2", "sse2", "neon", "portable"),
// or null.
const Kernel *kernel_named(const char *name);

} // namespace scan
} // namespace snn
