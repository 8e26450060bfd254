/*
 * Compiles the two paths over chains contiguous along t, for vector lanes only; at width 1
 * kernel_of lists run_feature_rows in their place.
 */
#include "scan/kernel/kernel_parts.hpp"
#include "scan/paths/single_feature.hpp"
#include "scan/paths/time_fastest_rows.hpp"

namespace snn {
namespace scan {
namespace QUORVEL_KERNEL {

void run_single_feature(const ScanProblem &p) {
    if constexpr (Lanes::width > 1) {
        scan_single_feature<Lanes>(p);
    }
}

void run_time_fastest(const ScanProblem &p) {
    if constexpr (Lanes::width > 1) {
        scan_time_fastest<Lanes>(p);
    }
}

} // namespace QUORVEL_KERNEL
} // namespace scan
} // namespace snn
