/*
 * Compiles the feature-row path for lanes of every width, one float included, and the single-step
 * path for vector lanes only.
 */
#include "scan/kernel/kernel_parts.hpp"
#include "scan/paths/feature_rows.hpp"
#include "scan/paths/single_step.hpp"

namespace snn {
namespace scan {
namespace QUORVEL_KERNEL {

void run_feature_rows(const ScanProblem &p) { scan_by_feature_rows<Lanes>(p); }

void run_single_step(const ScanProblem &p) {
    if constexpr (Lanes::width > 1) {
        scan_single_step<Lanes>(p);
    }
}

} // namespace QUORVEL_KERNEL
} // namespace scan
} // namespace snn
