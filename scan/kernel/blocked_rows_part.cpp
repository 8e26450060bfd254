/*
 * Compiles the paths over blocks of rows for this kernel's lanes. Each runner tests the same
 * capability that kernel_of tests for its table entry. The runners are not templates, so a
 * discarded call is still checked and must name a valid signature, even with void for RowPairs;
 * only the path's body goes uninstantiated.
 */
#include <type_traits>

#include "scan/kernel/kernel_parts.hpp"
#include "scan/paths/adjacent_rows.hpp"
#include "scan/paths/batch_fastest.hpp"
#include "scan/paths/feature_pairs.hpp"
#include "scan/paths/row_pairs.hpp"

namespace snn {
namespace scan {
namespace QUORVEL_KERNEL {
namespace {

using RowPairs = typename Lanes::row_pair_lanes;

} // namespace

void run_batch_fastest(const ScanProblem &p) {
    if constexpr (Lanes::width > 1) {
        scan_batch_fastest<Lanes>(p);
    }
}

void run_adjacent_rows(const ScanProblem &p) {
    if constexpr (Lanes::width > 1) {
        scan_adjacent_rows<Lanes>(p);
    }
}

void run_feature_pairs(const ScanProblem &p) {
    if constexpr (Lanes::transposes_feature_pairs) {
        scan_feature_pairs<Lanes>(p);
    }
}

void run_row_pairs(const ScanProblem &p) {
    if constexpr (!std::is_void<RowPairs>::value) {
        scan_row_pairs<RowPairs>(p);
    }
}

void run_triple_row_pairs(const ScanProblem &p) {
    if constexpr (!std::is_void<RowPairs>::value) {
        scan_triple_row_pairs<RowPairs>(p);
    }
}

} // namespace QUORVEL_KERNEL
} // namespace scan
} // namespace snn
