// How a pass divides its work among threads: into tiles of batch rows and
// blocks of neurons. Each neuron's chain is independent of every other's and
// computed by the same operations wherever it falls, so no split changes a
// bit; a pass whose parameter sums run over the batch rows keeps every row
// of a neuron in one tile (rows_may_split false), so that each sum is added
// in the one order its contract states.
#pragma once

#include <algorithm>
#include <cstdint>

namespace snn {
namespace nn {

struct Tile {
    std::int64_t row_begin, row_end;
    std::int64_t feature_begin, feature_end;
};

// Neurons go in blocks of 16 floats, one 64-byte cache line of a
// contiguous row, so that threads rarely share a line they write.
constexpr std::int64_t feature_block = 16;
// Below this many neuron-steps a tile costs more to hand to a thread than
// to compute (about 20 us of work).
constexpr std::int64_t least_tile_work = 1 << 15;

struct TileGrid {
    std::int64_t batch, features;
    int row_groups, feature_groups;

    int count() const { return row_groups * feature_groups; }

    Tile tile(int index) const {
        const std::int64_t blocks = (features + feature_block - 1) / feature_block;
        const std::int64_t f = index % feature_groups, r = index / feature_groups;
        const auto feature_at = [&](std::int64_t g) {
            return std::min(features, g * blocks / feature_groups * feature_block);
        };
        return {r * batch / row_groups, (r + 1) * batch / row_groups, feature_at(f), feature_at(f + 1)};
    }
};

inline TileGrid split_work(std::int64_t batch, std::int64_t steps, std::int64_t features, int threads,
                           bool rows_may_split) {
    const std::int64_t work = batch * steps * features;
    const std::int64_t wanted = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, work / least_tile_work));
    const std::int64_t blocks = (features + feature_block - 1) / feature_block;
    const std::int64_t feature_groups = std::max<std::int64_t>(1, std::min(wanted, blocks));
    std::int64_t row_groups = 1;
    if (rows_may_split && feature_groups < wanted) {
        row_groups = std::max<std::int64_t>(1, std::min(batch, wanted / feature_groups));
    }
    return {batch, features, static_cast<int>(row_groups), static_cast<int>(feature_groups)};
}

} // namespace nn
} // namespace snn
