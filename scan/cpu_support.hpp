// What a kernel requires of the CPU. Compiled for the baseline instruction
// set, so that the question itself runs on any CPU.
//
// On x86-64 with glibc the answer is the C library's: a feature that
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 (or -SSE2,-AVX2) masks for glibc's own
// routines is not used here either, so that one process can run every kernel
// the build has: the tests choose the baseline and portable kernels this way.
#pragma once

namespace snn {
namespace scan {

// The portable one-lane kernel runs on every CPU.
bool cpu_runs_any();
// The baseline kernel of the architecture: SSE2 on x86-64 (every such CPU has
// it, unless the C library masks it), NEON on AArch64.
bool cpu_runs_baseline();
bool cpu_runs_avx2();

} // namespace scan
} // namespace snn
