// What the training kernels' native tests share: a failure count that each
// check adds to, a bitwise comparison, and the loop over the kernels this
// CPU runs (each test's main returns its result).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nn/neuron_kernels.hpp"

namespace native_check {

inline int failures = 0;

inline void check(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    // An empty vector's data() may be null, which memcmp must not be given even for no bytes.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Runs test(kernel) on every kernel this CPU supports; the process's exit status.
template <class Test>
int on_every_kernel(const char *what, Test &&test) {
    int kernels = 0;
    for (const snn::nn::NeuronKernel *kernel : snn::nn::neuron_kernels()) {
        if (!kernel->supported()) {
            std::printf("kernel %s: not supported by this CPU, skipped\n", kernel->name);
            continue;
        }
        ++kernels;
        test(*kernel);
        std::printf("kernel %s: %s checked\n", kernel->name, what);
    }
    std::printf("%d kernels, %d failures\n", kernels, failures);
    return failures == 0 && kernels > 0 ? 0 : 1;
}

} // namespace native_check
