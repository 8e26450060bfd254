// Runs one path of one kernel on a problem that the plan sends down that path,
// `repetitions` times, so that an instruction counter outside the program
// (valgrind on x86-64, qemu's execution log for other architectures) can
// count what one scan costs: the difference between two repetition counts,
// divided by the steps and chains of the problem, is the instructions per
// step and lane. bench/instructions_per_step.py does all of that.
//
//   path_instructions KERNEL PATH REPETITIONS     (KERNEL: avx2, sse2, neon or portable)
//   path_instructions --list                      (the paths and their problems)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scan/gated_scan.hpp"
#include "scan/scan_plan.hpp"
#include "scan/kernel.hpp"
#include "scan/kernel_registry.hpp"

namespace {

using snn::scan::Kernel;

// A (B, T, D) problem stored densely in a memory order, slowest axis first
// ("btd" C order, "tbd" time-major, "dtb" Fortran, "bdt" time-fastest), with
// every `feature_step`-th feature of a wider array.
struct PathProblem {
    const char *path;
    std::int64_t batch, steps, features;
    const char *order;
    std::int64_t feature_step;
};

const PathProblem problems[] = {
    {"feature_rows", 4, 64, 256, "btd", 1},      {"narrow_rows", 8, 256, 16, "btd", 1},
    {"gathered_rows", 8, 256, 16, "btd", 2},     {"adjacent_rows", 32, 256, 3, "tbd", 1},
    {"feature_pairs", 16, 256, 2, "btd", 1},     {"row_pairs", 16, 256, 4, "btd", 1},
    {"triple_row_pairs", 16, 256, 3, "btd", 1},  {"single_feature", 64, 1024, 1, "btd", 1},
    {"batch_fastest", 64, 64, 64, "dtb", 1},     {"time_fastest", 4, 256, 64, "bdt", 1},
    {"single_step", 64, 1, 1024, "btd", 1},
};

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const PathProblem &p : problems) {
            std::printf("%s %lld %lld %lld %s\n", p.path, static_cast<long long>(p.batch),
                        static_cast<long long>(p.steps), static_cast<long long>(p.features), p.order);
        }
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KERNEL PATH REPETITIONS | --list\n", argv[0]);
        return 2;
    }
    const Kernel *kernel = snn::scan::kernel_named(argv[1]);
    const PathProblem *problem = nullptr;
    for (const PathProblem &p : problems) {
        if (std::strcmp(p.path, argv[2]) == 0) problem = &p;
    }
    const int repetitions = std::atoi(argv[3]);
    if (kernel == nullptr || problem == nullptr || repetitions < 0) {
        std::fprintf(stderr, "unknown kernel or path, or a negative repetition count\n");
        return 2;
    }
    const std::int64_t extent[3] = {problem->batch, problem->steps, problem->features * problem->feature_step};
    std::int64_t stride[3] = {};
    std::int64_t floats = 1;
    for (int k = 2; k >= 0; --k) {
        const char axis_name = problem->order[k];
        const int axis = axis_name == 'b' ? 0 : axis_name == 't' ? 1 : 2;
        stride[axis] = floats * 4;
        floats *= extent[axis];
    }
    stride[2] *= problem->feature_step;
    std::vector<float> gate(static_cast<std::size_t>(floats)), input(gate.size());
    std::vector<float> initial(static_cast<std::size_t>(problem->batch * problem->features), 0.5f);
    for (std::size_t i = 0; i < gate.size(); ++i) {
        gate[i] = 0.5f + 0.4f * static_cast<float>(i % 7) / 7.0f;
        input[i] = static_cast<float>(i % 13) - 6.0f;
    }
    const snn::scan::ScanExtents extents{problem->batch, problem->steps, problem->features};
    const snn::scan::StridedArray3 gate_view{reinterpret_cast<const char *>(gate.data()), {stride[0], stride[1], stride[2]}};
    const snn::scan::StridedArray3 input_view{reinterpret_cast<const char *>(input.data()), {stride[0], stride[1], stride[2]}};
    const snn::scan::StridedArray2 initial_view{reinterpret_cast<const char *>(initial.data()), {problem->features * 4, 4}};
    const snn::scan::PathChoice choice = snn::scan::plan_for(*kernel, extents, gate_view, input_view, initial_view).choice;
    std::vector<float> result(static_cast<std::size_t>(problem->batch * problem->steps * problem->features));
    for (int r = 0; r < repetitions; ++r) {
        snn::scan::gated_scan_with(*kernel, extents, gate_view, input_view, initial_view, result.data(), false);
    }
    // What ran, for the driver to check against the path asked for.
    std::printf("%s %s %d %lld %g\n", kernel->name, snn::scan::path_name(choice.path), choice.lane_width,
                static_cast<long long>(problem->batch * problem->steps * problem->features), result.back());
    return 0;
}
