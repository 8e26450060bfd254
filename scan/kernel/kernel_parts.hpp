// A kernel's paths, one runner each, defined by the part files beside this
// one. The parts are translation units of their own so that they compile
// side by side; kernel.cpp gathers them into the kernel's table. A runner
// of a path the lanes do not have is never in the table, and does nothing.
#pragma once

#include "scan/kernel.hpp"
#include "scan/kernel/kernel_lanes.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
namespace QUORVEL_KERNEL {

// kernel.cpp: the kernel, which kernel_registry.cpp lists.
extern const Kernel kernel;

// feature_rows_part.cpp
void run_feature_rows(const ScanProblem &p);
void run_single_step(const ScanProblem &p);
// narrow_rows_part.cpp
void run_narrow_rows(const ScanProblem &p);
void run_gathered_rows(const ScanProblem &p);
// single_feature_part.cpp: chains contiguous along t
void run_single_feature(const ScanProblem &p);
void run_time_fastest(const ScanProblem &p);
// blocked_rows_part.cpp: blocks of rows, which leave the rest to the table
void run_batch_fastest(const ScanProblem &p);
void run_adjacent_rows(const ScanProblem &p);
void run_feature_pairs(const ScanProblem &p);
void run_row_pairs(const ScanProblem &p);
void run_triple_row_pairs(const ScanProblem &p);

} // namespace QUORVEL_KERNEL
} // namespace scan
} // namespace snn
