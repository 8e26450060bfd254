// How a pass divides its work among threads: into tiles of batch rows and
// blocks of neurons. Each neuron's chain is independent of every other's and
// computed by the same operations wherever it falls, so no split changes a
// bit of the states or gradients. Parameter sums run over the batch rows, so
// the backward's tiles never split a group of `rows_per_sum` rows: each group
// sums its rows in one fixed order, and the groups' sums are added in order
// of the group, whatever the number of threads (neuron_backward.hpp).
//
// A tile is a run of whole rows where it can be: a thread then reads each
// step's rows as one contiguous run of memory in time-major arrays, which
// the hardware prefetches; tiles of narrow neuron blocks (a few hundred bytes
// of every row) ran at a third of that speed.
#pragma once

#include <algorithm>
#include <cstdint>

namespace snn {
namespace nn {

struct Tile {
    std::int64_t row_begin, row_end;
    std::int64_t feature_begin, feature_end;
    int row_group;  // which group of rows (the backward's sums)
};

// Neurons go in blocks of 16 floats, one 64-byte cache line of a
// contiguous row, so that threads rarely share a line they write.
constexpr std::int64_t feature_block = 16;
// Rows whose parameter sums are added together before the groups' sums are.
constexpr std::int64_t rows_per_sum = 4;
// Below this many neuron-steps a tile costs more to hand to a thread than
// to compute (about 20 us of work).
constexpr std::int64_t least_tile_work = 1 << 15;

struct TileGrid {
    std::int64_t batch, features;
    int row_groups, feature_groups;
    std::int64_t rows_per_group;  // 0: the rows split evenly into row_groups runs

    int count() const { return row_groups * feature_groups; }

    Tile tile(int index) const {
        const std::int64_t blocks = (features + feature_block - 1) / feature_block;
        const int f = index % feature_groups, r = index / feature_groups;
        const auto feature_at = [&](std::int64_t g) {
            return std::min(features, g * blocks / feature_groups * feature_block);
        };
        const std::int64_t begin = rows_per_group > 0 ? r * rows_per_group : r * batch / row_groups;
        const std::int64_t end = rows_per_group > 0 ? std::min(batch, begin + rows_per_group)
                                                    : (r + 1) * batch / row_groups;
        return {begin, end, feature_at(f), feature_at(f + 1), r};
    }
};

// The threads worth waking for `work` neuron-steps: at most `threads`, at
// least one, one per least_tile_work. The bindings ask the drivers for no
// more; the drivers split into as many as they are asked for.
inline int useful_threads(std::int64_t work, int threads) {
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, work / least_tile_work)));
}

// The forward: the rows in one run per thread, neuron blocks as well when
// there are fewer rows than threads.
inline TileGrid split_forward(std::int64_t batch, std::int64_t features, int threads) {
    const std::int64_t wanted = std::max(threads, 1);
    const std::int64_t blocks = (features + feature_block - 1) / feature_block;
    const std::int64_t row_groups = std::min(batch, wanted);
    const std::int64_t feature_groups = std::max<std::int64_t>(1, std::min(blocks, wanted / row_groups));
    return {batch, features, static_cast<int>(row_groups), static_cast<int>(feature_groups), 0};
}

// The backward: one tile per group of rows_per_sum rows, each taken whole
// while there are at least as many groups as threads, else cut into as many
// neuron blocks as make a tile for every thread.
inline TileGrid split_backward(std::int64_t batch, std::int64_t features, int threads) {
    const std::int64_t wanted = std::max(threads, 1);
    const std::int64_t blocks = (features + feature_block - 1) / feature_block;
    const std::int64_t groups = (batch + rows_per_sum - 1) / rows_per_sum;
    const std::int64_t feature_groups = groups >= wanted ? 1 : std::min(blocks, (wanted + groups - 1) / groups);
    return {batch, features, static_cast<int>(groups), static_cast<int>(feature_groups), rows_per_sum};
}

} // namespace nn
} // namespace snn
