/*
 * Answers at run time whether this CPU can run a kernel, from glibc's active features where its
 * header exists, else from the compiler's CPU check or a fixed answer.
 */
#include "scan/cpu_support.hpp"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QUORVEL_GLIBC_CPU_FEATURES 1
#endif
#endif

namespace snn {
namespace scan {

bool cpu_runs_any() { return true; }

bool cpu_runs_baseline() {
#if defined(QUORVEL_GLIBC_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(SSE2);
#else
    return true;
#endif
}

bool cpu_runs_avx2() {
#if defined(QUORVEL_GLIBC_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__) || defined(_M_X64)
    // Fills the data the next call reads, which may not be set yet if this runs before
    // constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace scan
} // namespace snn
