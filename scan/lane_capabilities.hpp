// The capabilities the plan sees of a lane type: read off the type itself,
// so that the plan and the paths a kernel compiles cannot disagree.
#pragma once

#include <type_traits>

#include "scan/scan_plan.hpp"

namespace snn {
namespace scan {
namespace {

template <class L>
constexpr int half_width_of() {
    if constexpr (std::is_void<typename L::half_lanes>::value) {
        return 0;
    } else {
        return L::half_lanes::width;
    }
}

template <class L>
constexpr LaneCapabilities capabilities_of() {
    return {L::width, half_width_of<L>(), !std::is_void<typename L::row_pair_lanes>::value,
            L::transposes_feature_pairs, L::streams};
}

} // namespace
} // namespace scan
} // namespace snn
