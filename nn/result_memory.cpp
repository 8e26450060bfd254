#include "nn/result_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

namespace snn {
namespace nn {
namespace result_memory {
namespace {

std::size_t default_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const std::size_t two_gib = std::size_t{2} << 30;
    if (pages <= 0 || page <= 0) {
        return two_gib;
    }
    return std::min(two_gib, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 4);
}

std::size_t page_size() {
    static const std::size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return page;
}

// Blocks of smallest_cached bytes or more are mapped from the system and unmapped when freed, so
// that release() gives their pages back at once: from malloc, freed blocks of these sizes stay in
// its heaps (its mmap threshold rises to the largest block freed, up to 32 MiB), and the process
// keeps their memory until malloc trims.
void *allocate(std::size_t size) {
    if (size < smallest_cached) {
        return std::aligned_alloc(64, size);
    }
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void deallocate(const Block &block) {
    if (block.bytes < smallest_cached) {
        std::free(block.memory);
    } else {
        munmap(block.memory, block.bytes);
    }
}

struct Cache {
    std::mutex lock;
    std::deque<Block> free;  // oldest first
    std::size_t held = 0;
    std::size_t limit = default_limit();

    void drop_oldest() {
        deallocate(free.front());
        held -= free.front().bytes;
        free.pop_front();
    }
};

Cache &cache() {
    static Cache *instance = new Cache;  // never destroyed: arrays may outlive static destruction
    return *instance;
}

// Whole cache lines, and whole pages for a mapped block.
std::size_t rounded(std::size_t bytes) {
    const std::size_t lines = (bytes + 63) / 64 * 64;
    return lines < smallest_cached ? lines : (lines + page_size() - 1) / page_size() * page_size();
}

} // namespace

Block take(std::size_t bytes) {
    const std::size_t size = rounded(std::max<std::size_t>(bytes, 64));
    if (size >= smallest_cached) {
        Cache &c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        auto best = c.free.end();
        for (auto it = c.free.begin(); it != c.free.end(); ++it) {
            if (it->bytes >= size && it->bytes - size <= it->bytes / 4
                && (best == c.free.end() || it->bytes < best->bytes)) {
                best = it;
            }
        }
        if (best != c.free.end()) {
            const Block block = *best;
            c.held -= block.bytes;
            c.free.erase(best);
            return block;
        }
    }
    void *memory = allocate(size);
    if (memory == nullptr) {
        release();
        memory = allocate(size);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
    }
    return {memory, size};
}

void give(Block block) {
    if (block.bytes < smallest_cached) {
        deallocate(block);
        return;
    }
    Cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    if (block.bytes > c.limit) {
        deallocate(block);
        return;
    }
    while (!c.free.empty() && c.held + block.bytes > c.limit) {
        c.drop_oldest();
    }
    c.free.push_back(block);
    c.held += block.bytes;
}

std::size_t limit() {
    Cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.limit;
}

void set_limit(std::size_t bytes) {
    Cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    c.limit = bytes;
    while (!c.free.empty() && c.held > c.limit) {
        c.drop_oldest();
    }
}

void release() {
    Cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    while (!c.free.empty()) {
        c.drop_oldest();
    }
}

std::size_t held() {
    Cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.held;
}

} // namespace result_memory
} // namespace nn
} // namespace snn
