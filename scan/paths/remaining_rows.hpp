// The rows a blocked path leaves over, from a given row on, on whichever
// path the plan chooses for them. The path is chosen by the same function as
// the whole problem's, from the same lanes; the rows keep the problem's
// buffers, which are never smaller than a sub-problem of fewer rows needs.
#pragma once

#include "scan/lane_capabilities.hpp"
#include "scan/paths/common.hpp"
#include "scan/scan_plan.hpp"

namespace snn {
namespace scan {
namespace {

template <class L>
void run_path(const ScanProblem &p);

// The rows from `first` on, on whichever path suits them: the rows a
// blocked path leaves over.
template <class L>
void scan_rows_from(const ScanProblem &p, Index first) {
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
    rest.choice = choose_path(capabilities_of<L>(), rest);
    run_path<L>(rest);
}

} // namespace
} // namespace scan
} // namespace snn
