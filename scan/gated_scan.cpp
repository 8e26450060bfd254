/*
 * Runs a gated scan in two stages: the extents, strides and the kernel's lane count give a plan,
 * then a ScanProblem joins that plan to the data pointers and scratch buffers for run_chosen_path.
 * Planning sees only the layout, not the array contents. The scratch belongs to the call and is
 * freed on return or when an exception unwinds.
 */
#include "scan/gated_scan.hpp"

#include <cstddef>
#include <memory>
#include <vector>

#include "scan/kernel.hpp"
#include "scan/kernel_registry.hpp"
#include "scan/scan_plan.hpp"
#include "scan/scan_problem.hpp"

namespace snn {
namespace scan {
void gated_scan(const ScanExtents &extents,
                const StridedArray3 &gate,
                const StridedArray3 &input,
                const StridedArray2 &initial_state,
                float *result,
                bool reverse) {
    gated_scan_with(best_kernel(), extents, gate, input, initial_state, result, reverse);
}

ScanPlan plan_for(const Kernel &kernel,
                  const ScanExtents &extents,
                  const StridedArray3 &gate,
                  const StridedArray3 &input,
                  const StridedArray2 &initial_state) {
    const ScanLayout layout{extents.batch,
                            extents.steps,
                            extents.features,
                            {gate.strides[0], gate.strides[1], gate.strides[2]},
                            {input.strides[0], input.strides[1], input.strides[2]},
                            {initial_state.strides[0], initial_state.strides[1]}};
    return plan_scan(kernel.lanes, layout);
}

void gated_scan_with(const Kernel &kernel,
                     const ScanExtents &extents,
                     const StridedArray3 &gate,
                     const StridedArray3 &input,
                     const StridedArray2 &initial_state,
                     float *result,
                     bool reverse) {
    // plan_for needs every extent to be at least 1; a shape such as (2, 0, 8) has no result
    // element to write anyway.
    if (extents.batch == 0 || extents.steps == 0 || extents.features == 0) {
        return;
    }
    const ScanPlan plan = plan_for(kernel, extents, gate, input, initial_state);
    std::vector<float> state(static_cast<std::size_t>(plan.state_floats));
    // Unlike the zero-filled vector above, new float[n] leaves its values unset, so staging must
    // be written before it is read. It is null when the plan asks for none.
    std::unique_ptr<float[]> staging(plan.staging_floats > 0 ? new float[static_cast<std::size_t>(plan.staging_floats)]
                                                             : nullptr);
    ScanProblem problem{};
    // Copies the plan into the problem's base part; the fields set below are filled separately.
    static_cast<ScanPlan &>(problem) = plan;
    problem.gate = gate.data;
    problem.input = input.data;
    problem.initial_state = initial_state.data;
    problem.result = result;
    problem.state = state.data();
    problem.staging = staging.get();
    problem.reverse = reverse;
    problem.kernel = &kernel;
    run_chosen_path(problem);
}

} // namespace scan
} // namespace snn
