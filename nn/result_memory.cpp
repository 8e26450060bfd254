#include "nn/result_memory.hpp"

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

struct Cache {
    std::mutex lock;
    std::deque<Block> free;  // oldest first
    std::size_t held = 0;
    std::size_t limit = default_limit();

    void drop_oldest() {
        std::free(free.front().memory);
        held -= free.front().bytes;
        free.pop_front();
    }
};

Cache &cache() {
    static Cache *instance = new Cache;  // never destroyed: arrays may outlive static destruction
    return *instance;
}

std::size_t rounded(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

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
    void *memory = std::aligned_alloc(64, size);
    if (memory == nullptr) {
        release();
        memory = std::aligned_alloc(64, size);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
    }
    return {memory, size};
}

void give(Block block) {
    if (block.bytes < smallest_cached) {
        std::free(block.memory);
        return;
    }
    Cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    if (block.bytes > c.limit) {
        std::free(block.memory);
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
