// The rows a blocked path leaves over, from a given row on, on whichever
// path the plan chooses for them: the same choice as for a whole problem,
// from the kernel's lanes, and through the kernel's own table of paths. The
// rows keep the problem's buffers, which are never smaller than a
// sub-problem of fewer rows needs.
#pragma once

#include "scan/kernel.hpp"
#include "scan/paths/common.hpp"
#include "scan/scan_plan.hpp"

namespace snn {
namespace scan {
namespace {

inline void scan_rows_from(const ScanProblem &p, Index first) {
    if (first == p.batch) {
        return;
    }
    ScanProblem rest = p;
    rest.batch = p.batch - first;
    rest.gate = gate_at(p, first, 0, 0);
    rest.input = input_at(p, first, 0, 0);
    rest.initial_state = p.initial_state + first * p.initial_state_strides[0];
    rest.result = result_at(p, first, 0);
    rest.block_rows = p.block_rows < rest.batch ? p.block_rows : rest.batch;
    rest.choice = choose_path_for_rows(p.kernel->lanes, rest, p.staging_floats);
    run_chosen_path(rest);
}

} // namespace
} // namespace scan
} // namespace snn
