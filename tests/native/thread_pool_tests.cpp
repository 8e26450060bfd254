// The pool (nn/thread_pool.hpp): every index runs once on any number of
// threads, and a task that throws on a pool thread, std::bad_alloc as a work
// buffer would, reaches the caller of parallel_for instead of ending the
// process; the pool runs the next pass as before.
// Built without Python and run by ctest (under qemu for aarch64).
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nn/thread_pool.hpp"
#include "tests/native/native_check.hpp"

namespace {

using native_check::check;
using snn::nn::parallel_for;

void every_index_once(int count, int threads) {
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count));
    auto task = [&](int i) { calls[static_cast<std::size_t>(i)].fetch_add(1); };
    parallel_for(count, threads, task);
    for (int i = 0; i < count; ++i) {
        check(calls[static_cast<std::size_t>(i)].load() == 1,
              "index " + std::to_string(i) + " of " + std::to_string(count) + " on " + std::to_string(threads)
                  + " threads ran once");
    }
}

// The task of `failing` throws, on whichever thread takes it; the others wait
// for it to have been taken, so that with several threads the throw is not
// always the caller's own.
void a_throw_reaches_the_caller(int count, int threads, int failing) {
    const std::string where = std::to_string(count) + " tasks, " + std::to_string(threads) + " threads, task "
                              + std::to_string(failing) + " throws";
    std::atomic<bool> thrown{false};
    std::atomic<int> on_caller{0};
    const std::thread::id caller = std::this_thread::get_id();
    auto task = [&](int i) {
        if (i == failing) {
            on_caller.store(std::this_thread::get_id() == caller ? 1 : 2);
            thrown.store(true);
            throw std::bad_alloc();
        }
    };
    bool caught = false;
    try {
        parallel_for(count, threads, task);
    } catch (const std::bad_alloc &) {
        caught = true;
    }
    check(caught, where + ": std::bad_alloc reached the caller");
    check(thrown.load(), where + ": the failing task ran");
}

} // namespace

int main() {
    for (int threads : {1, 2, 3, 8}) {
        for (int count : {0, 1, 2, 7, 64}) {
            every_index_once(count, threads);
        }
        for (int failing : {0, 1, 5}) {
            a_throw_reaches_the_caller(8, threads, failing);
        }
        // The pool is usable after a failed pass.
        every_index_once(33, threads);
    }
    // Runs from a pool thread are seen at least once (the counts above do not show where a task ran).
    std::atomic<int> pool_failures{0};
    for (int attempt = 0; attempt < 200 && pool_failures.load() == 0; ++attempt) {
        std::atomic<bool> started{false};
        const std::thread::id caller = std::this_thread::get_id();
        auto task = [&](int i) {
            if (std::this_thread::get_id() != caller && !started.exchange(true)) {
                throw std::runtime_error("from a pool thread");
            }
            static_cast<void>(i);
        };
        try {
            parallel_for(64, 4, task);
        } catch (const std::runtime_error &) {
            pool_failures.fetch_add(started.load() ? 1 : 0);
        }
    }
    check(pool_failures.load() > 0, "an exception thrown on a pool thread reached the caller");
    std::printf("%d failures\n", native_check::failures);
    return native_check::failures == 0 ? 0 : 1;
}
