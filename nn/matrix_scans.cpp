/*
 * Transposes row-major float matrices in square tiles while testing each element's exponent bits,
 * and offers the finite test and a count of nonzero elements on their own. transpose_finite splits
 * the work for parallel_for: runs of elements when there is no output, whole columns of tiles when
 * there is one. A part gathers its own flag and clears a shared atomic on meeting an infinity or a
 * NaN; the parts' outputs do not overlap, and the verdict is read once parallel_for has returned.
 */
#include "nn/matrix_scans.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "nn/thread_pool.hpp"

namespace snn {
namespace nn {
namespace {

using Index = std::int64_t;
constexpr Index tile = 64;  // 64 x 64 floats: 16 KiB read and 16 KiB written per tile (figures: nn/README.md)

// Looks at the bits, so the answer is an integer that the loops AND together without a branch:
// 1.0f is 0x3f800000 and gives 1, infinity is 0x7f800000 and gives 0.
unsigned finite(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u ? 1u : 0u;  // an exponent of all ones: an infinity or a NaN
}

// Rows [r0, r1) and columns [c0, c1) of `in` to `out`; whether they are all finite.
unsigned transpose_tile(const float *in, Index rows, Index columns, float *out, Index r0, Index r1, Index c0,
                        Index c1) {
    unsigned seen_finite = 1;
    for (Index r = r0; r < r1; ++r) {
        for (Index c = c0; c < c1; ++c) {
            seen_finite &= finite(in[r * columns + c]);
        }
    }
    if (out == nullptr) {
        return seen_finite;
    }
    // Both copying loops share r: with SSE2 a tile of 6 rows has 4 done in registers and 2 by the
    // scalar loop; without it the scalar loop does them all.
    Index r = r0;
#if defined(__SSE2__)
    // Four rows by four columns at a time, transposed in registers.
    for (; r + 4 <= r1; r += 4) {
        Index c = c0;
        for (; c + 4 <= c1; c += 4) {
            __m128 a = _mm_loadu_ps(in + r * columns + c), b = _mm_loadu_ps(in + (r + 1) * columns + c);
            __m128 x = _mm_loadu_ps(in + (r + 2) * columns + c), y = _mm_loadu_ps(in + (r + 3) * columns + c);
            _MM_TRANSPOSE4_PS(a, b, x, y);
            _mm_storeu_ps(out + c * rows + r, a);
            _mm_storeu_ps(out + (c + 1) * rows + r, b);
            _mm_storeu_ps(out + (c + 2) * rows + r, x);
            _mm_storeu_ps(out + (c + 3) * rows + r, y);
        }
        for (; c < c1; ++c) {
            for (Index i = 0; i < 4; ++i) {
                out[c * rows + r + i] = in[(r + i) * columns + c];
            }
        }
    }
#endif
    for (; r < r1; ++r) {
        for (Index c = c0; c < c1; ++c) {
            out[c * rows + r] = in[r * columns + c];
        }
    }
    return seen_finite;
}

} // namespace

bool all_finite(const float *values, std::int64_t count) {
    unsigned seen_finite = 1;
    for (Index i = 0; i < count; ++i) {
        seen_finite &= finite(values[i]);
    }
    return seen_finite != 0;
}

std::int64_t count_nonzero(const char *data, std::int64_t rows, std::int64_t columns, std::int64_t row_stride,
                           std::int64_t column_stride) {
    std::int64_t count = 0;
    for (Index r = 0; r < rows; ++r) {
        const char *row = data + r * row_stride;
        for (Index c = 0; c < columns; ++c) {
            std::uint32_t bits;
            std::memcpy(&bits, row + c * column_stride, sizeof bits);
            // The mask drops the sign bit, so -0.0 (0x80000000) counts as zero; a NaN keeps its
            // exponent bits and counts as nonzero.
            count += (bits & 0x7fffffffu) != 0;
        }
    }
    return count;
}

bool transpose_finite(const float *in, std::int64_t rows, std::int64_t columns, float *out, int threads) {
    if (out == nullptr) {
        const Index count = rows * columns;
        // A split leaves at least 4096 elements to a part: 10000 elements with 8 threads make
        // min(8, 2) = 2 parts.
        const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(threads, count / 4096)));
        std::atomic<bool> finite_so_far{true};
        auto task = [&](int part) {
            const Index begin = count * part / parts;
            if (!all_finite(in + begin, count * (part + 1) / parts - begin)) {
                finite_so_far.store(false, std::memory_order_relaxed);
            }
        };
        parallel_for(parts, threads, task);
        return finite_so_far.load();
    }
    const Index column_tiles = (columns + tile - 1) / tile;
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(threads, column_tiles)));
    std::atomic<bool> finite_so_far{true};
    auto task = [&](int part) {
        // Parts begin on tile boundaries, and a column of `in` is a row of `out`, so no two parts
        // write the same row. 200 columns are 4 tiles; 3 parts take columns 0 to 64, 64 to 128 and
        // 128 to 200.
        const Index first = column_tiles * part / parts * tile;
        const Index last = std::min(columns, column_tiles * (part + 1) / parts * tile);
        unsigned seen_finite = 1;
        for (Index r0 = 0; r0 < rows; r0 += tile) {
            for (Index c0 = first; c0 < last; c0 += tile) {
                seen_finite &= transpose_tile(in, rows, columns, out, r0, std::min(rows, r0 + tile), c0,
                                              std::min(last, c0 + tile));
            }
        }
        if (seen_finite == 0) {
            finite_so_far.store(false, std::memory_order_relaxed);
        }
    };
    parallel_for(parts, threads, task);
    return finite_so_far.load();
}

} // namespace nn
} // namespace snn
