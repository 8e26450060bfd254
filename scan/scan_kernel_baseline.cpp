// The kernel every CPU can run: SSE2 on x86-64, NEON on AArch64, plain C++
// elsewhere (or anywhere, when the build asks for the portable kernel alone).
#include "scan/run_plan.hpp"
#include "scan/scan_problem.hpp"

#if (defined(__x86_64__) || defined(_M_X64)) && !defined(QUORVEL_PORTABLE_KERNEL)
#include "scan/lanes_sse2.hpp"

namespace snn {
namespace scan {
const Kernel scan_baseline = kernel_of<Sse2Lanes>("sse2");
} // namespace scan
} // namespace snn
#elif defined(__aarch64__) && !defined(QUORVEL_PORTABLE_KERNEL)
#include "scan/lanes_neon.hpp"

namespace snn {
namespace scan {
const Kernel scan_baseline = kernel_of<NeonLanes>("neon");
} // namespace scan
} // namespace snn
#else
#include "scan/lanes_portable.hpp"

namespace snn {
namespace scan {
const Kernel scan_baseline = kernel_of<PortableLanes>("portable");
} // namespace scan
} // namespace snn
#endif
