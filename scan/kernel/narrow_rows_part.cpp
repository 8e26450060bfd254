#include <type_traits>

#include "scan/kernel/kernel_parts.hpp"
#include "scan/lanes_portable.hpp"
#include "scan/paths/narrow_rows.hpp"

namespace snn {
namespace scan {
namespace QUORVEL_KERNEL {
namespace {

// Narrow or gathered rows on the lanes the plan names for them: the
// kernel's own, its narrower ones (contiguous features only), or one float.
template <class L, class FeatureRead>
void run_narrow_rows_on_planned_lanes(const ScanProblem &p) {
    using Narrower = typename L::half_lanes;
    if constexpr (L::width > 1) {
        if (p.choice.lane_width == L::width) {
            scan_narrow_rows<L, FeatureRead>(p);
            return;
        }
    }
    if constexpr (!std::is_void<Narrower>::value && std::is_same<FeatureRead, ContiguousFeatures>::value) {
        if (p.choice.lane_width == Narrower::width) {
            scan_narrow_rows<Narrower, FeatureRead>(p);
            return;
        }
    }
    scan_narrow_rows<PortableLanes, FeatureRead>(p);
}

} // namespace

void run_narrow_rows(const ScanProblem &p) { run_narrow_rows_on_planned_lanes<Lanes, ContiguousFeatures>(p); }

void run_gathered_rows(const ScanProblem &p) { run_narrow_rows_on_planned_lanes<Lanes, StridedFeatures>(p); }

} // namespace QUORVEL_KERNEL
} // namespace scan
} // namespace snn
