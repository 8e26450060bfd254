#include "scan/cpu_support.hpp"

namespace snn {
namespace scan {

bool cpu_runs_baseline() { return true; }

bool cpu_runs_avx2() {
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace scan
} // namespace snn
