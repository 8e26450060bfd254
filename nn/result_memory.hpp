// Memory for the passes' results, reused instead of returned to the system.
// A result array at or above glibc's mmap threshold (128 KiB at first, rising
// to 32 MiB) is mapped afresh by malloc and faults in every page on first
// write (about as long as the pass itself, and far longer than a one-step
// pass of a per-step loop: a [128, 256] step's two 128 KiB results took 0.5
// ms of faults in a VM); a training loop asks for the same sizes at every
// step, so blocks freed by its arrays are kept here and handed out again,
// already mapped.
//
// The passes' own work memory (states, adjoints, sums) comes from here too,
// through WorkMemory. Blocks of at least `smallest_cached` bytes (64 KiB) go
// through the cache; a request takes the smallest free block that holds it
// without wasting more than a quarter of it, else a new one. A block given
// back is kept while the free blocks stay within the limit (the oldest go
// first to make room), else freed. The limit is 2 GiB, or a quarter of the
// machine's memory where that is less; `set_limit` changes it (0 keeps
// nothing) and `release` frees every free block. Those blocks are mapped from
// the system (mmap) and unmapped when freed, so that what release() frees
// leaves the process at once. Thread-safe. Nothing about the process's own
// allocator is changed: only the package's own results use this.
#pragma once

#include <cstddef>

namespace snn {
namespace nn {
namespace result_memory {

constexpr std::size_t smallest_cached = std::size_t{1} << 16;

struct Block {
    void *memory;
    std::size_t bytes;  // its own size, at least what was asked for
};

// A block of at least `bytes` bytes, 64-byte aligned; throws std::bad_alloc.
Block take(std::size_t bytes);
// Gives back a block that take() returned, as it returned it.
void give(Block block);

// A block of n elements of T for the length of a pass, given back when it ends.
template <class T>
class WorkMemory {
public:
    explicit WorkMemory(std::size_t n) : block_(take(n * sizeof(T))) {}
    ~WorkMemory() { give(block_); }
    WorkMemory(const WorkMemory &) = delete;
    WorkMemory &operator=(const WorkMemory &) = delete;
    T *get() const { return static_cast<T *>(block_.memory); }

private:
    Block block_;
};

std::size_t limit();
void set_limit(std::size_t bytes);
// Frees every free block.
void release();
// The bytes held in free blocks now.
std::size_t held();

} // namespace result_memory
} // namespace nn
} // namespace snn
