// What a kernel requires of the CPU. Compiled for the baseline instruction
// set, so that the question itself runs on any CPU.
#pragma once

namespace snn {
namespace scan {

// Every CPU of the architecture runs the baseline kernel (SSE2 on x86-64,
// NEON on AArch64) and the portable one.
bool cpu_runs_baseline();
bool cpu_runs_avx2();

} // namespace scan
} // namespace snn
