// The kernel object: its name, its CPU check, its lanes' capabilities, and
// its table of paths. Constant-initialised: there is no static initialiser
// in a kernel's objects.
#include <type_traits>

#include "scan/cpu_support.hpp"
#include "scan/kernel.hpp"
#include "scan/kernel/kernel_lanes.hpp"
#include "scan/kernel/kernel_parts.hpp"
#include "scan/lane_capabilities.hpp"
#include "scan/lane_interface.hpp"

namespace snn {
namespace scan {
namespace QUORVEL_KERNEL {
namespace {

template <class L>
constexpr Kernel kernel_of(const char *name, bool (*supported)()) {
    // has_lane_interface either returns true or fails on its own static_asserts, which name what
    // is missing.
    static_assert(has_lane_interface<L>(), "the kernel's lanes lack an operation (lane_interface.hpp)");
    constexpr bool vectors = L::width > 1;
    constexpr bool row_pairs = !std::is_void<typename L::row_pair_lanes>::value;
    // Each condition must match the if constexpr in its runner: a looser one would list a runner
    // that returns without scanning. On NEON transposes_feature_pairs is false, so the
    // feature_pairs entry becomes run_feature_rows.
    const auto taken = [](bool the_lanes_have_it, PathRunner path) {
        return the_lanes_have_it ? path : run_feature_rows;
    };
    // The empty braces start each path as null, so a ScanPath left unassigned below would make
    // run_chosen_path call a null pointer.
    Kernel kernel{name, supported, capabilities_of<L>(), {}};
    PathRunner *paths = kernel.paths;
    paths[static_cast<int>(ScanPath::feature_rows)] = run_feature_rows;
    paths[static_cast<int>(ScanPath::single_step)] = taken(vectors, run_single_step);
    paths[static_cast<int>(ScanPath::time_fastest)] = taken(vectors, run_time_fastest);
    paths[static_cast<int>(ScanPath::single_feature)] = taken(vectors, run_single_feature);
    paths[static_cast<int>(ScanPath::batch_fastest)] = taken(vectors, run_batch_fastest);
    paths[static_cast<int>(ScanPath::adjacent_rows)] = taken(vectors, run_adjacent_rows);
    paths[static_cast<int>(ScanPath::feature_pairs)] = taken(L::transposes_feature_pairs, run_feature_pairs);
    paths[static_cast<int>(ScanPath::row_pairs)] = taken(row_pairs, run_row_pairs);
    paths[static_cast<int>(ScanPath::triple_row_pairs)] = taken(row_pairs, run_triple_row_pairs);
    // The last two need no condition: run_narrow_rows_on_planned_lanes falls back to PortableLanes
    // by itself.
    paths[static_cast<int>(ScanPath::narrow_rows)] = run_narrow_rows;
    paths[static_cast<int>(ScanPath::gathered_rows)] = run_gathered_rows;
    return kernel;
}

} // namespace

// A const at namespace scope has internal linkage by default; the extern declaration in
// kernel_parts.hpp is what lets kernel_registry.cpp link to it.
const Kernel kernel = kernel_of<Lanes>(QUORVEL_KERNEL_NAME, QUORVEL_KERNEL_SUPPORTED);

} // namespace QUORVEL_KERNEL
} // namespace scan
} // namespace snn
