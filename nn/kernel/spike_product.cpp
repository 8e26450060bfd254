// The products with spikes (spike_product.hpp) on this kernel's lanes.
//
// Both sum selected rows of a matrix M (W forwards, G for the weights'
// gradient) into a few vectors of result columns held in registers. They
// take the rows of S in blocks of 128, first listing each block's ones, then
// walk the columns in chunks, each chunk of M's rows small enough (about
// 16-32 KiB) to stay in the L1 cache while every row of the block reads it:
// the rows a spike selects are scattered, and read from the L2 cache each
// time they ran at half the speed. The chunks and blocks change the order in
// which results are computed, never the order of the additions within one.
#include "nn/spike_product.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "nn/kernel_lanes.hpp"
#include "nn/thread_pool.hpp"
#include "nn/matrix_scans.hpp"
#include "scan/float_load.hpp"
#include "scan/force_inline.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {
namespace {

using Selection = std::int32_t;  // a row of M, counted from the block's first
constexpr Index spike_block_rows = 128;
constexpr Index item = Index{sizeof(float)};

// Columns [0, Vectors*L::width) of one result row: from `start` (or +0.0 where it is null), the
// rows `rows` of M added in their order (row i at base + rows[i]*stride bytes), then `addend` (or
// nothing) added to the sum; each one float32 addition.
template <class L, int Vectors>
inline void sum_rows(const float *start, const char *base, Index stride, const Selection *rows, Index count,
                     const char *addend, float *out) {
    constexpr Index bytes = L::width * item;
    typename L::vec sum[Vectors];
    QUORVEL_UNROLL
    for (int v = 0; v < Vectors; ++v) {
        sum[v] = start != nullptr ? L::load(start + v * L::width) : L::splat(0.0f);
    }
    for (Index j = 0; j < count; ++j) {
        const char *row = base + rows[j] * stride;
        QUORVEL_UNROLL
        for (int v = 0; v < Vectors; ++v) {
            sum[v] = L::add(sum[v], L::load(row + v * bytes));
        }
    }
    if (addend != nullptr) {
        QUORVEL_UNROLL
        for (int v = 0; v < Vectors; ++v) {
            sum[v] = L::add(L::load(addend + v * bytes), sum[v]);
        }
    }
    QUORVEL_UNROLL
    for (int v = 0; v < Vectors; ++v) {
        L::store(out + v * L::width, sum[v]);
    }
}

// sum_rows over columns [0, n): eight vectors at a time, then one, then the tail's single lanes
// (the same operations on each). Pointers are given at column 0; null stays null.
inline void sum_rows_across(Index n, const float *start, const char *base, Index stride, const Selection *rows,
                            Index count, const char *addend, float *out) {
    using L = VectorLanes;
    constexpr int wide = 8;
    const auto at = [](const float *p, Index i) { return p == nullptr ? p : p + i; };
    const auto bytes_at = [](const char *p, Index i) { return p == nullptr ? p : p + i * item; };
    Index i = 0;
    for (; i + wide * L::width <= n; i += wide * L::width) {
        sum_rows<L, wide>(at(start, i), base + i * item, stride, rows, count, bytes_at(addend, i), out + i);
    }
    for (; i + L::width <= n; i += L::width) {
        sum_rows<L, 1>(at(start, i), base + i * item, stride, rows, count, bytes_at(addend, i), out + i);
    }
    for (; i < n; ++i) {
        sum_rows<PortableLanes, 1>(at(start, i), base + i * item, stride, rows, count, bytes_at(addend, i), out + i);
    }
}

// Columns per chunk for a matrix of `rows` rows: about 16 KiB of it, at least eight vectors.
inline Index chunk_columns(Index rows) {
    constexpr Index least = 8 * VectorLanes::width;
    const Index fitting = (Index{1} << 14) / (item * std::max<Index>(rows, 1));
    return std::max(least, fitting / least * least);
}

// The ones among n spikes (at spikes + k*stride bytes): their k, ascending, written to `ones`;
// the count, or -1 where a spike is neither 0 nor 1 (-0.0 counts as 0). Contiguous spikes are
// compared a vector at a time, 64 into a mask whose set bits give the ones.
inline Index list_ones(const char *spikes, Index stride, Index n, Selection *ones) {
    using L = VectorLanes;
    constexpr std::uint32_t lanes = (std::uint32_t{1} << L::width) - 1;
    Index count = 0;
    if (stride == item) {
        for (Index base = 0; base < n; base += 64) {
            const Index width = std::min<Index>(64, n - base);
            std::uint64_t mask = 0;
            std::uint32_t binary = ~std::uint32_t{0};
            Index j = 0;
            for (; j + L::width <= width; j += L::width) {
                const typename L::vec v = L::load(spikes + (base + j) * item);
                const std::uint32_t unit = equal_bits(v, 1.0f);
                binary &= (unit | equal_bits(v, 0.0f)) == lanes ? ~std::uint32_t{0} : 0u;
                mask |= static_cast<std::uint64_t>(unit) << j;
            }
            for (; j < width; ++j) {
                const float v = scan::load_float(spikes + (base + j) * item);
                binary &= v == 1.0f || v == 0.0f ? ~std::uint32_t{0} : 0u;
                mask |= static_cast<std::uint64_t>(v == 1.0f) << j;
            }
            if (binary == 0) {
                return -1;
            }
            for (; mask != 0; mask &= mask - 1) {
                ones[count++] = static_cast<Selection>(base + __builtin_ctzll(mask));
            }
        }
        return count;
    }
    Index other = 0;
    for (Index k = 0; k < n; ++k) {
        const float v = scan::load_float(spikes + k * stride);
        ones[count] = static_cast<Selection>(k);
        count += v == 1.0f;
        other += v != 1.0f && v != 0.0f;
    }
    return other == 0 ? count : -1;
}

// Inputs per chunk: 8 KiB of an output's weights, 32 KiB for the outputs summed side by side,
// read from memory once and then from the L1 cache by every row's ones among them.
constexpr Index gather_chunk = 2048;
constexpr Index outputs_at_once = 4;

// [begin, end) of `count` items for part `part` of `parts`.
inline Index part_start(Index count, int parts, int part) { return count * part / parts; }

} // namespace

bool spike_product(const SpikeProductProblem &p) {
    std::atomic<bool> binary{true};
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, p.rows)));
    const Index chunk = chunk_columns(p.inputs);
    auto task = [&](int part) {
        const Index first = part_start(p.rows, parts, part), last = part_start(p.rows, parts, part + 1);
        // Row r's ones, ascending, at selected[(r - r0) * K]: room for the rows of one block, and no
        // more than this part has (with wide inputs a whole block's room can be more than its rows need).
        const Index block_rows = std::min(spike_block_rows, last - first);
        std::vector<Selection> selected(static_cast<std::size_t>(block_rows * p.inputs));
        std::vector<Index> counts(static_cast<std::size_t>(block_rows));
        for (Index r0 = first; r0 < last; r0 += block_rows) {
            const Index rows = std::min(block_rows, last - r0);
            for (Index r = 0; r < rows; ++r) {
                const Index count = list_ones(p.spikes.data + (r0 + r) * p.spikes.strides[0], p.spikes.strides[1],
                                              p.inputs, selected.data() + r * p.inputs);
                if (count < 0) {
                    binary.store(false, std::memory_order_relaxed);
                    return;
                }
                counts[static_cast<std::size_t>(r)] = count;
            }
            for (Index n0 = 0; n0 < p.outputs; n0 += chunk) {
                const Index n = std::min(chunk, p.outputs - n0);
                for (Index r = 0; r < rows; ++r) {
                    const char *addend = p.addend.data == nullptr
                                             ? nullptr
                                             : p.addend.data + (r0 + r) * p.addend.strides[0] + n0 * item;
                    sum_rows_across(n, p.bias == nullptr ? nullptr : p.bias + n0,
                                    reinterpret_cast<const char *>(p.weights + n0), p.outputs * item,
                                    selected.data() + r * p.inputs, counts[static_cast<std::size_t>(r)], addend,
                                    p.out + (r0 + r) * p.outputs + n0);
                }
            }
        }
    };
    parallel_for(parts, p.threads, task);
    return binary.load();
}

bool spike_weight_gradient(const SpikeGradientProblem &p) {
    std::atomic<bool> binary{true};
    // Each part owns a block of the inputs k and walks every row in order, so that dW[k, :] is the
    // same sum on any number of threads.
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, p.inputs)));
    const Index chunk = chunk_columns(spike_block_rows);
    auto task = [&](int part) {
        const Index first = part_start(p.inputs, parts, part), last = part_start(p.inputs, parts, part + 1);
        const Index width = last - first;
        if (!p.accumulate) {
            std::fill(p.grad_weights + first * p.outputs, p.grad_weights + last * p.outputs, -0.0f);
        }
        // The block's rows where S[r, first + k] = 1, ascending, at selected[k * block_rows]: room for
        // the rows of one block, and no more than there are.
        const Index block_rows = std::min(spike_block_rows, p.rows);
        // Written before it is read: left uninitialised (with wide inputs it is many MiB).
        const std::unique_ptr<Selection[]> selected(new Selection[static_cast<std::size_t>(block_rows * width)]);
        std::vector<Index> counts(static_cast<std::size_t>(width), 0);
        std::vector<Selection> row_ones(static_cast<std::size_t>(width)), touched;
        for (Index r0 = 0; r0 < p.rows; r0 += block_rows) {
            const Index rows = std::min(block_rows, p.rows - r0);
            // The k with a one in the block, each once: only their rows of dW change (a k without
            // one would add nothing to its row).
            touched.clear();
            for (Index r = 0; r < rows; ++r) {
                const char *spikes = p.spikes.data + (r0 + r) * p.spikes.strides[0] + first * p.spikes.strides[1];
                const Index count = list_ones(spikes, p.spikes.strides[1], width, row_ones.data());
                if (count < 0) {
                    binary.store(false, std::memory_order_relaxed);
                    return;
                }
                for (Index j = 0; j < count; ++j) {
                    const Selection k = row_ones[static_cast<std::size_t>(j)];
                    Index &seen = counts[static_cast<std::size_t>(k)];
                    if (seen == 0) {
                        touched.push_back(k);
                    }
                    selected[static_cast<std::size_t>(k) * static_cast<std::size_t>(block_rows)
                             + static_cast<std::size_t>(seen++)] = static_cast<Selection>(r);
                }
            }
            std::sort(touched.begin(), touched.end());
            const char *grad = p.grad_out.data + r0 * p.grad_out.strides[0];
            for (Index n0 = 0; n0 < p.outputs; n0 += chunk) {
                const Index n = std::min(chunk, p.outputs - n0);
                for (Selection k : touched) {
                    float *dw = p.grad_weights + (first + k) * p.outputs + n0;
                    sum_rows_across(n, dw, grad + n0 * item, p.grad_out.strides[0],
                                    selected.get() + k * block_rows, counts[static_cast<std::size_t>(k)], nullptr, dw);
                }
            }
            for (Selection k : touched) {
                counts[static_cast<std::size_t>(k)] = 0;
            }
        }
    };
    parallel_for(parts, p.threads, task);
    return binary.load();
}

// The rows' ones listed, then, a chunk of the inputs at a time, each output's weights in the
// chunk summed at every row's ones there (spike_product.hpp).
bool spike_product_gathered(const SpikeProductProblem &p, bool *weights_finite) {
    // The ones of row r at ones[starts[r] .. starts[r + 1]), ascending: each part of the rows
    // lists its own, then the lists are joined in the rows' order.
    const int listers = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, p.rows)));
    std::vector<std::vector<Selection>> listed(static_cast<std::size_t>(listers));
    std::vector<std::int64_t> starts(static_cast<std::size_t>(p.rows + 1), 0);
    std::atomic<bool> binary{true};
    auto list = [&](int part) {
        std::vector<Selection> row_ones(static_cast<std::size_t>(p.inputs));
        std::vector<Selection> &mine = listed[static_cast<std::size_t>(part)];
        for (Index r = part_start(p.rows, listers, part); r < part_start(p.rows, listers, part + 1); ++r) {
            const Index count = list_ones(p.spikes.data + r * p.spikes.strides[0], p.spikes.strides[1], p.inputs,
                                          row_ones.data());
            if (count < 0) {
                binary.store(false, std::memory_order_relaxed);
                return;
            }
            mine.insert(mine.end(), row_ones.begin(), row_ones.begin() + count);
            starts[static_cast<std::size_t>(r + 1)] = count;
        }
    };
    parallel_for(listers, p.threads, list);
    if (!binary.load()) {
        return false;
    }
    std::vector<Selection> ones;
    for (const std::vector<Selection> &part : listed) {
        ones.insert(ones.end(), part.begin(), part.end());
    }
    for (std::size_t r = 1; r < starts.size(); ++r) {
        starts[r] += starts[r - 1];
    }
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, p.outputs)));
    std::atomic<bool> finite{true};
    auto task = [&](int part) {
        bool part_finite = true;
        const Index first = p.outputs * part / parts, last = p.outputs * (part + 1) / parts;
        // Row r's ones in the chunk of inputs [k0, k0 + chunk): ones[begin[r] .. end[r]).
        std::vector<std::int64_t> begin(starts.begin(), starts.end() - 1), end(begin.size());
        for (Index k0 = 0; k0 < std::max<Index>(p.inputs, 1); k0 += gather_chunk) {
            const Index k1 = k0 + gather_chunk;
            for (std::size_t r = 0; r < end.size(); ++r) {
                std::int64_t j = begin[r];
                while (j < starts[r + 1] && ones[static_cast<std::size_t>(j)] < k1) {
                    ++j;
                }
                end[r] = j;
            }
            for (Index n = first; n < last; n += outputs_at_once) {
                const Index count = std::min(outputs_at_once, last - n);
                // The chunk of these outputs' weights, all of it, while it is in the cache.
                for (Index i = 0; i < count; ++i) {
                    part_finite = all_finite(p.weights + (n + i) * p.inputs + k0, std::min(k1, p.inputs) - k0)
                                  && part_finite;
                }
                for (Index r = 0; r < p.rows; ++r) {
                    const std::int64_t j0 = begin[static_cast<std::size_t>(r)], j1 = end[static_cast<std::size_t>(r)];
                    // As spike_product, for each output: from the bias (or +0.0), the selected weights
                    // in ascending k (carried in `out` from one chunk to the next), then the addend in
                    // front. Several outputs side by side, so that their additions overlap.
                    float sums[outputs_at_once];
                    for (Index i = 0; i < outputs_at_once; ++i) {
                        const Index o = n + std::min(i, count - 1);
                        sums[i] = k0 > 0 ? p.out[r * p.outputs + o] : (p.bias == nullptr ? 0.0f : p.bias[o]);
                    }
                    if (count == outputs_at_once) {
                        const float *w0 = p.weights + n * p.inputs, *w1 = w0 + p.inputs, *w2 = w1 + p.inputs;
                        const float *w3 = w2 + p.inputs;
                        for (std::int64_t j = j0; j < j1; ++j) {
                            const Index k = ones[static_cast<std::size_t>(j)];
                            sums[0] = scan::ordered_add(sums[0], w0[k]);
                            sums[1] = scan::ordered_add(sums[1], w1[k]);
                            sums[2] = scan::ordered_add(sums[2], w2[k]);
                            sums[3] = scan::ordered_add(sums[3], w3[k]);
                        }
                    } else {
                        for (Index i = 0; i < count; ++i) {
                            const float *weights = p.weights + (n + i) * p.inputs;
                            for (std::int64_t j = j0; j < j1; ++j) {
                                sums[i] = scan::ordered_add(sums[i], weights[ones[static_cast<std::size_t>(j)]]);
                            }
                        }
                    }
                    for (Index i = 0; i < count; ++i) {
                        float sum = sums[i];
                        if (k1 >= p.inputs && p.addend.data != nullptr) {
                            sum = scan::ordered_add(scan::load_float(p.addend.data + r * p.addend.strides[0]
                                                                     + (n + i) * p.addend.strides[1]),
                                                    sum);
                        }
                        p.out[r * p.outputs + n + i] = sum;
                    }
                }
            }
            begin = end;
        }
        if (!part_finite) {
            finite.store(false, std::memory_order_relaxed);
        }
    };
    parallel_for(parts, p.threads, task);
    *weights_finite = finite.load();
    return true;
}

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
