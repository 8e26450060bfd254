// Sizes of the blocks the paths work in, which the plan needs as well to
// choose a path and size its buffers. Plain constants and integer functions
// of the vector width, with internal linkage like the paths themselves.
#pragma once

#include <cstdint>
#include <numeric>

namespace snn {
namespace scan {
namespace {

constexpr std::int64_t float_bytes = std::int64_t{sizeof(float)};
constexpr std::int64_t cache_line_bytes = 64;

// A tile: a cache line of one chain's steps. Paths that hold a chain's
// steps or results a tile at a time take chains contiguous along t only
// when they have at least one tile of steps.
constexpr std::int64_t tile_steps = cache_line_bytes / float_bytes;

// Rows whose batch axis is the fastest in memory go in blocks of up to this
// many vectors of rows.
constexpr int batch_fastest_vectors = 8;

// Chains that run contiguously in time are staged through a block of this
// many chains by this many steps per array, which stays in the first-level
// cache. Sixteen chains fill a whole cache line of each result row they
// write, and give the scan more than one vector to advance.
constexpr std::int64_t block_chains = 16;
constexpr std::int64_t block_steps = 256;
constexpr std::int64_t chain_scratch_floats = 2 * block_chains * block_steps;

// Narrow rows keep their whole state in registers, up to this many vectors
// a row; rows whose features are gathered a float at a time, up to the
// second figure, since the gathers' temporaries need registers too.
constexpr std::int64_t narrow_row_vectors = 8;
constexpr std::int64_t gathered_row_vectors = 6;

// Adjacent rows: the vectors of a block (a multiple of the vectors that
// hold a whole number of rows) and the batch rows they hold.
constexpr int adjacent_row_vectors(int width, std::int64_t features) {
    const int unit = static_cast<int>(features / std::gcd(features, std::int64_t{width}));
    return static_cast<int>(narrow_row_vectors) / unit * unit;
}

constexpr std::int64_t adjacent_block_rows(int width, std::int64_t features) {
    return adjacent_row_vectors(width, features) * std::int64_t{width} / features;
}

// Feature pairs: the batch rows one vector holds, two features of each.
constexpr std::int64_t feature_pair_rows(int width) { return width / 2; }

} // namespace
} // namespace scan
} // namespace snn
