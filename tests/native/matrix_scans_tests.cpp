// The matrix scans (nn/matrix_scans.hpp) against plain loops: the transpose
// with its finiteness check on shapes around the tiles' and the registers'
// edges, 1, 2 and 5 threads, the check alone (no output), and a NaN, an
// infinity or a largest finite float at any place; the count of elements that
// are not zero, signed zeros and strides included. Built without Python and
// run by ctest.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nn/matrix_scans.hpp"
#include "tests/native/native_check.hpp"

namespace {

using native_check::check;
using native_check::same_bits;

void test(std::int64_t rows, std::int64_t columns, int threads) {
    const std::string where = std::to_string(rows) + "x" + std::to_string(columns) + " threads "
                              + std::to_string(threads);
    const auto at = [](std::int64_t i) { return static_cast<std::size_t>(i); };
    std::vector<float> in(at(rows * columns)), want(at(rows * columns)), out(at(rows * columns), 7.0f);
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < columns; ++c) {
            in[at(r * columns + c)] = static_cast<float>(r * 1000 + c) * (c % 2 == 0 ? 1.0f : -1.0f);
            want[at(c * rows + r)] = in[at(r * columns + c)];
        }
    }
    check(snn::nn::transpose_finite(in.data(), rows, columns, out.data(), threads) && same_bits(out, want),
          where + " transposed, finite");
    if (rows * columns == 0) {
        return;
    }
    in.back() = std::numeric_limits<float>::max();
    check(snn::nn::transpose_finite(in.data(), rows, columns, nullptr, threads), where + " largest float finite");
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        for (std::int64_t place : {std::int64_t{0}, rows * columns / 2, rows * columns - 1}) {
            std::vector<float> spoiled = in;
            spoiled[at(place)] = bad;
            check(!snn::nn::transpose_finite(spoiled.data(), rows, columns, out.data(), threads)
                      && !snn::nn::transpose_finite(spoiled.data(), rows, columns, nullptr, threads),
                  where + " not finite at " + std::to_string(place));
        }
    }
}

void test_count_nonzero() {
    // A (3, 5) view with a gap after each element, of 0, -0.0, 1, NaN and subnormals.
    const float values[15] = {0.0f, -0.0f, 1.0f, NAN, 1e-45f, -0.0f, 0.0f, 0.0f, -1e-45f, 1.0f,
                              0.0f, 0.0f, 0.0f, 0.0f, -0.0f};
    std::vector<float> strided(30, 5.0f);
    for (std::size_t i = 0; i < 15; ++i) strided[2 * i] = values[i];
    const char *data = reinterpret_cast<const char *>(strided.data());
    check(snn::nn::count_nonzero(data, 3, 5, 10 * 4, 2 * 4) == 5, "count_nonzero of a strided view");
    check(snn::nn::count_nonzero(data, 0, 5, 40, 8) == 0, "count_nonzero of no rows");
}

} // namespace

int main() {
    test_count_nonzero();
    for (std::int64_t rows : {0, 1, 3, 4, 5, 64, 67, 130})
        for (std::int64_t columns : {1, 4, 7, 63, 64, 65, 200})
            for (int threads : {1, 2, 5}) test(rows, columns, threads);
    test(1, 0, 1);
    std::printf("transpose: %d failures\n", native_check::failures);
    return native_check::failures == 0 ? 0 : 1;
}
