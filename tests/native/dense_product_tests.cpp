// The dense product (nn/dense_product.hpp) on every kernel this machine runs,
// against a scalar reference written from the contract, bit for bit: with
// and without an addend, rows strided apart, output rows padded, widths and
// row counts that leave vector and block tails, 1, 2, 3 and 7 threads.
// Built without Python and run by ctest (under qemu for aarch64).
#include <random>
#include <string>
#include <vector>

#include "tests/native/native_check.hpp"

namespace {

using namespace snn::nn;
using native_check::check;
using native_check::same_bits;

void test(const NeuronKernel &kernel, Index R, Index N, Index K, bool addend, int threads) {
    const std::string where = std::string(kernel.name) + " " + std::to_string(R) + "x" + std::to_string(N) + "x"
                              + std::to_string(K) + (addend ? " addend" : "") + " threads " + std::to_string(threads);
    std::mt19937 random(static_cast<unsigned>(R * 31 + N * 7 + K));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const Index grad_stride = N + 5, addend_stride = K + 2, out_stride = K + 3, item = Index{sizeof(float)};
    std::vector<float> grads(static_cast<std::size_t>(R * grad_stride)), weights(static_cast<std::size_t>(N * K));
    std::vector<float> extra(static_cast<std::size_t>(R * addend_stride));
    for (float &v : grads) v = normal(random);
    for (float &v : weights) v = normal(random);
    for (float &v : extra) v = normal(random);
    std::vector<float> want(static_cast<std::size_t>(R * out_stride), 55.0f), got(want.size(), 55.0f);
    for (Index r = 0; r < R; ++r)
        for (Index k = 0; k < K; ++k) {
            float sum = -0.0f;
            for (Index n = 0; n < N; ++n)
                sum = sum + grads[static_cast<std::size_t>(r * grad_stride + n)] * weights[static_cast<std::size_t>(n * K + k)];
            want[static_cast<std::size_t>(r * out_stride + k)] =
                addend ? extra[static_cast<std::size_t>(r * addend_stride + k)] + sum : sum;
        }
    DenseProductProblem problem{};
    problem.rows = R;
    problem.inner = N;
    problem.outputs = K;
    problem.grads = {reinterpret_cast<const char *>(grads.data()), {grad_stride * item, item}};
    problem.weights = weights.data();
    if (addend) problem.addend = {reinterpret_cast<const char *>(extra.data()), {addend_stride * item, item}};
    problem.out = got.data();
    problem.out_stride = out_stride;
    problem.threads = threads;
    kernel.dense_product(problem);
    check(same_bits(got, want), where);
}

} // namespace

int main() {
    return native_check::on_every_kernel("dense products", [](const NeuronKernel &kernel) {
        for (Index R : {1, 3, 4, 9})
            for (Index N : {1, 7, 40})
                for (Index K : {1, 7, 9, 17, 33, 256})
                    for (bool addend : {false, true})
                        for (int threads : {1, 2, 3, 7}) test(kernel, R, N, K, addend, threads);
    });
}
