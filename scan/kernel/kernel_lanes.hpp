// The lanes that the files of scan/kernel/ are compiled over. The build
// compiles those files once per kernel, each time defining one of
// QUORVEL_KERNEL_AVX2, QUORVEL_KERNEL_SSE2, QUORVEL_KERNEL_NEON or
// QUORVEL_KERNEL_PORTABLE and passing that instruction set's flags
// (cmake/scan_kernels.cmake). What they define goes into the kernel's own
// namespace, snn::scan::QUORVEL_KERNEL (avx2, sse2, ...), so that no two
// kernels share a symbol; the lanes and paths keep internal linkage, so that
// the linker can never take code built for a wider instruction set in place
// of a narrower one's.
#pragma once

#if defined(QUORVEL_KERNEL_AVX2)
#include "scan/lanes_avx2.hpp"
#define QUORVEL_KERNEL avx2
#define QUORVEL_KERNEL_NAME "avx2"
#define QUORVEL_KERNEL_LANES Avx2Lanes
#define QUORVEL_KERNEL_SUPPORTED cpu_runs_avx2
#elif defined(QUORVEL_KERNEL_SSE2)
#include "scan/lanes_sse2.hpp"
#define QUORVEL_KERNEL sse2
#define QUORVEL_KERNEL_NAME "sse2"
#define QUORVEL_KERNEL_LANES Sse2Lanes
#define QUORVEL_KERNEL_SUPPORTED cpu_runs_baseline
#elif defined(QUORVEL_KERNEL_NEON)
#include "scan/lanes_neon.hpp"
#define QUORVEL_KERNEL neon
#define QUORVEL_KERNEL_NAME "neon"
#define QUORVEL_KERNEL_LANES NeonLanes
#define QUORVEL_KERNEL_SUPPORTED cpu_runs_baseline
#elif defined(QUORVEL_KERNEL_PORTABLE)
#include "scan/lanes_portable.hpp"
#define QUORVEL_KERNEL portable
#define QUORVEL_KERNEL_NAME "portable"
#define QUORVEL_KERNEL_LANES PortableLanes
#define QUORVEL_KERNEL_SUPPORTED cpu_runs_any
#else
#error "scan/kernel/ is compiled for one kernel: define QUORVEL_KERNEL_AVX2, _SSE2, _NEON or _PORTABLE"
#endif

namespace snn {
namespace scan {
namespace QUORVEL_KERNEL {

using Lanes = QUORVEL_KERNEL_LANES;

} // namespace QUORVEL_KERNEL
} // namespace scan
} // namespace snn
