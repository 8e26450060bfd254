// A kernel: the paths compiled over one lane type, and the switch that runs
// the path a problem's plan chose. It decides nothing itself. A path the
// lanes do not have, which choose_path never names for them, falls back to
// the feature-row path, which takes any layout.
#pragma once

#include <type_traits>

#include "scan/lane_capabilities.hpp"
#include "scan/lanes_portable.hpp"
#include "scan/paths/adjacent_rows.hpp"
#include "scan/paths/batch_fastest.hpp"
#include "scan/paths/common.hpp"
#include "scan/paths/feature_pairs.hpp"
#include "scan/paths/feature_rows.hpp"
#include "scan/paths/narrow_rows.hpp"
#include "scan/paths/remaining_rows.hpp"
#include "scan/paths/row_pairs.hpp"
#include "scan/paths/single_feature.hpp"
#include "scan/paths/single_step.hpp"
#include "scan/paths/time_fastest_rows.hpp"
#include "scan/scan_plan.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
namespace {

// Narrow or gathered rows on the lanes the plan names for them.
template <class L, class FeatureRead>
void run_narrow_rows(const ScanProblem &p) {
    using Half = typename L::half_lanes;
    if constexpr (L::width > 1) {
        if (p.choice.lane_width == L::width) {
            scan_narrow_rows<L, FeatureRead>(p);
            return;
        }
    }
    if constexpr (!std::is_void<Half>::value && std::is_same<FeatureRead, ContiguousFeatures>::value) {
        if (p.choice.lane_width == Half::width) {
            scan_narrow_rows<Half, FeatureRead>(p);
            return;
        }
    }
    scan_narrow_rows<PortableLanes, FeatureRead>(p);
}

template <class L>
void run_path(const ScanProblem &p) {
    constexpr bool vectors = L::width > 1;
    using RowPairs = typename L::row_pair_lanes;
    switch (p.choice.path) {
    case ScanPath::feature_rows:
        break;
    case ScanPath::single_step:
        if constexpr (vectors) { return scan_single_step<L>(p); }
        break;
    case ScanPath::time_fastest:
        if constexpr (vectors) {
            if (p.staging != nullptr) { return scan_time_fastest<L>(p); }
        }
        break;
    case ScanPath::single_feature:
        if constexpr (vectors) { return scan_single_feature<L>(p); }
        break;
    case ScanPath::batch_fastest:
        if constexpr (vectors) { return scan_batch_fastest<L>(p); }
        break;
    case ScanPath::adjacent_rows:
        if constexpr (vectors) { return scan_adjacent_rows<L>(p); }
        break;
    case ScanPath::feature_pairs:
        if constexpr (L::transposes_feature_pairs) { return scan_feature_pairs<L>(p); }
        break;
    case ScanPath::row_pairs:
        if constexpr (!std::is_void<RowPairs>::value) { return scan_row_pairs<RowPairs>(p); }
        break;
    case ScanPath::triple_row_pairs:
        if constexpr (!std::is_void<RowPairs>::value) { return scan_triple_row_pairs<RowPairs>(p); }
        break;
    case ScanPath::narrow_rows:
        return run_narrow_rows<L, ContiguousFeatures>(p);
    case ScanPath::gathered_rows:
        return run_narrow_rows<L, StridedFeatures>(p);
    }
    scan_by_feature_rows<L>(p);
}

// The kernel over lane type `L`: its capabilities and its switch.
template <class L>
constexpr Kernel kernel_of(const char *name) {
    return {name, capabilities_of<L>(), run_path<L>};
}

} // namespace
} // namespace scan
} // namespace snn
