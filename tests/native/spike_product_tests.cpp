// The products with spikes (nn/spike_product.hpp) on every kernel this
// machine runs, against scalar references written from the contract, bit for
// bit: with and without a bias and an addend, strided and transposed spikes,
// uneven widths (vector tails), 1, 2, 3 and 7 threads, the weight gradient
// from -0.0 and accumulated over two calls; and a spike that is neither 0
// nor 1 reported. Built without Python and run by ctest (under qemu for
// aarch64).
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nn/spike_product.hpp"
#include "tests/native/native_check.hpp"

namespace {

using namespace snn::nn;
using native_check::check;
using native_check::same_bits;

// Runs one shape through the plain product, the gathered product and the weight gradient, reusing
// the same buffers and problem structs. The order matters: `want` is extended in place for the
// addend, and the spikes are spoiled only at the end.
void test(const NeuronKernel &kernel, Index R, Index K, Index N, bool transposed, bool bias, int threads) {
    const std::string where = std::string(kernel.name) + " " + std::to_string(R) + "x" + std::to_string(K) + "x"
                              + std::to_string(N) + (transposed ? " transposed" : "") + (bias ? " bias" : "")
                              + " threads " + std::to_string(threads);
    // Seeded from the shape alone, so all kernels, thread counts and bias settings of a shape see
    // the same numbers: 5x9x7 gives 35 + 27 + 7 = 69.
    std::mt19937 random(static_cast<unsigned>(R * 7 + K * 3 + N));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::bernoulli_distribution fires(0.2);
    // Spikes (R, K): stored (K, R) when transposed, as a time-major tensor's transpose would be.
    std::vector<float> spikes(static_cast<std::size_t>(R * K)), weights(static_cast<std::size_t>(K * N));
    std::vector<float> c(static_cast<std::size_t>(N)), grad(static_cast<std::size_t>(R * N));
    std::vector<float> addend(static_cast<std::size_t>(R * N));
    // About 20% are 1.0, 16% are -0.0 and the rest 0.0. The kernels must take -0.0 as a spike that
    // did not fire and not report it as a bad value.
    for (float &v : spikes) v = fires(random) ? 1.0f : (fires(random) ? -0.0f : 0.0f);
    for (float &v : weights) v = normal(random);
    for (float &v : c) v = normal(random);
    for (float &v : grad) v = normal(random);
    for (float &v : addend) v = normal(random);
    const auto spike = [&](Index r, Index k) {
        return spikes[static_cast<std::size_t>(transposed ? k * R + r : r * K + k)];
    };
    const Index item = Index{sizeof(float)};
    // Strides are in bytes. For R = 5 and K = 9 they are {36, 4} as stored by rows and {4, 20}
    // when transposed, matching the index in `spike`.
    const ReadArray2 view{reinterpret_cast<const char *>(spikes.data()),
                          {transposed ? item : K * item, transposed ? R * item : item}};
    // The 123.0 shows up in the comparison wherever a kernel leaves an output unwritten.
    std::vector<float> want(static_cast<std::size_t>(R * N)), got(want.size(), 123.0f);
    for (Index r = 0; r < R; ++r)
        for (Index n = 0; n < N; ++n) {
            float y = bias ? c[static_cast<std::size_t>(n)] : 0.0f;
            // Adds in ascending k, starting from the bias. Float addition depends on its order, so
            // a kernel has to add in this order to match bit for bit.
            for (Index k = 0; k < K; ++k)
                if (spike(r, k) == 1.0f) y = y + weights[static_cast<std::size_t>(k * N + n)];
            want[static_cast<std::size_t>(r * N + n)] = y;
        }
    SpikeProductProblem forward{};
    forward.rows = R;
    forward.inputs = K;
    forward.outputs = N;
    forward.spikes = view;
    forward.weights = weights.data();
    forward.bias = bias ? c.data() : nullptr;
    forward.out = got.data();
    forward.threads = threads;
    check(kernel.spike_product(forward) && same_bits(got, want), where + " product");
    // The same bits from torch's (N, K) layout of the weights, gathered.
    std::vector<float> by_output(weights.size());
    for (Index k = 0; k < K; ++k)
        for (Index n = 0; n < N; ++n) by_output[static_cast<std::size_t>(n * K + k)] = weights[static_cast<std::size_t>(k * N + n)];
    // The copy also shares `out`, so `got` is refilled before the call; otherwise the previous
    // product's right answer would still be in it.
    SpikeProductProblem gathered = forward;
    gathered.weights = by_output.data();
    std::fill(got.begin(), got.end(), 123.0f);
    bool finite = false;
    check(kernel.spike_product_gathered(gathered, &finite) && finite && same_bits(got, want), where + " product gathered");
    // With an addend X: X + (the same sum), X's rows N + 3 floats apart.
    std::vector<float> padded(static_cast<std::size_t>(R * (N + 3)), 7.0f);
    // The three floats between rows stay 7.0, so a kernel that takes the rows as dense reads them
    // and fails.
    for (Index r = 0; r < R; ++r)
        for (Index n = 0; n < N; ++n) {
            const std::size_t at = static_cast<std::size_t>(r * N + n);
            padded[static_cast<std::size_t>(r * (N + 3) + n)] = addend[at];
            // `want` already holds the bias and the sum, so the addend is added last, in a single
            // rounding.
            want[at] = addend[at] + want[at];
        }
    forward.addend = {reinterpret_cast<const char *>(padded.data()), {(N + 3) * item, item}};
    check(kernel.spike_product(forward) && same_bits(got, want), where + " product with an addend");
    // `gathered` was copied before the addend was set and needs it separately.
    gathered.addend = forward.addend;
    std::fill(got.begin(), got.end(), 123.0f);
    check(kernel.spike_product_gathered(gathered, &finite) && finite && same_bits(got, want),
          where + " product gathered with an addend");
    if (K > 0 && N > 0) {
        by_output[by_output.size() - 1] = INFINITY;
        // The product must still return true, since the spikes are valid; only the flag turns
        // false. The output is not compared.
        check(kernel.spike_product_gathered(gathered, &finite) && !finite, where + " product gathered: an infinite weight");
        by_output[by_output.size() - 1] = 0.0f;
    }
    std::vector<float> want_grad(static_cast<std::size_t>(K * N)), got_grad(want_grad.size(), 123.0f);
    for (Index k = 0; k < K; ++k)
        for (Index n = 0; n < N; ++n) {
            // -0.0 plus x is x for every x, even -0.0, where a start from 0.0 would lose that
            // sign. An input that never fires therefore has a gradient of -0.0.
            float g = -0.0f;
            for (Index r = 0; r < R; ++r)
                if (spike(r, k) == 1.0f) g = g + grad[static_cast<std::size_t>(r * N + n)];
            want_grad[static_cast<std::size_t>(k * N + n)] = g;
        }
    SpikeGradientProblem backward{};
    backward.rows = R;
    backward.inputs = K;
    backward.outputs = N;
    backward.spikes = view;
    backward.grad_out = {reinterpret_cast<const char *>(grad.data()), {N * item, item}};
    backward.grad_weights = got_grad.data();
    backward.threads = threads;
    check(kernel.spike_weight_gradient(backward) && same_bits(got_grad, want_grad), where + " weight gradient");
    // The rows in two calls, the second accumulating: the same sums.
    if (!transposed && R > 1) {
        // R > 1 leaves rows in both halves: 5 rows split into 2 and 3.
        const Index first = R / 2;
        SpikeGradientProblem split = backward;
        std::fill(got_grad.begin(), got_grad.end(), 123.0f);
        split.rows = first;
        // Must run before `split` is changed for the second half. It does not accumulate, so it
        // has to overwrite the 123.0 values.
        const bool first_binary = kernel.spike_weight_gradient(split);
        split.rows = R - first;
        split.spikes.data = view.data + first * view.strides[0];
        // The data pointers count bytes: with 2 rows of 7 outputs, the second half starts 56 bytes
        // on.
        split.grad_out.data = backward.grad_out.data + first * N * item;
        split.accumulate = true;
        check(first_binary && kernel.spike_weight_gradient(split) && same_bits(got_grad, want_grad),
              where + " weight gradient in two calls");
    }
    if (R > 0 && K > 0) {
        // Comes last because every problem above views this storage, so all three calls see the
        // bad value and must return false.
        spikes[spikes.size() / 2] = 0.5f;
        check(!kernel.spike_product(forward) && !kernel.spike_weight_gradient(backward)
                  && !kernel.spike_product_gathered(gathered, &finite), where + " a spike of 0.5");
    }
}

} // namespace

int main() {
    return native_check::on_every_kernel("spike products", [](const NeuronKernel &kernel) {
        // Widths 7 and 33 leave a tail on lanes of 4 and 8, while 256 leaves none. The shapes with
        // 1 and 5 rows also have fewer rows than the largest thread count, 7.
        const struct {
            Index R, K, N;
        } shapes[] = {{1, 1, 1}, {5, 9, 7}, {13, 40, 33}, {64, 70, 256}};
        for (const auto &s : shapes)
            for (bool transposed : {false, true})
                for (bool bias : {false, true})
                    for (int threads : {1, 2, 3, 7}) test(kernel, s.R, s.K, s.N, transposed, bias, threads);
    });
}
