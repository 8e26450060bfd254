// The training kernels' threads: a small pool of std::threads owned by the
// extension, started on first use and grown to the largest count asked for.
// (Not OpenMP, whose runtime clashes with the one torch loads.)
//
// run_tasks(count, threads, task, context) calls task(context, i) once for
// every i in [0, count): on the calling thread and on up to threads - 1 of
// the pool's (each taking the next index left), and returns when every call
// has. Tasks must not throw (parallel_for catches for them). If another thread is
// already running tasks on the pool, or the process has forked since the pool
// started, the calls run on the calling thread alone (a child of fork gets a
// fresh pool on its next call). Which thread runs a task never changes what
// it computes.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace snn {
namespace nn {

using TaskFunction = void (*)(void *context, int index);

void run_tasks(int count, int threads, TaskFunction task, void *context);

// The number of threads a pass may ask for at most.
constexpr int max_threads = 256;

// Calls task(i) for every i in [0, count), as run_tasks does. A task that
// throws (std::bad_alloc from a work buffer, say) on any thread does not end
// the process: the tasks not yet started are skipped, and the first exception
// is rethrown here once every call has returned, for the binding to report.
template <class Task>
void parallel_for(int count, int threads, Task &task) {
    if (count <= 1 || threads <= 1) {
        for (int i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    struct Guarded {
        explicit Guarded(Task &t) : task(t) {}
        Task &task;
        std::atomic<bool> failed{false};
        std::mutex first;
        std::exception_ptr error;
    } guarded(task);
    run_tasks(
        count, threads,
        [](void *context, int index) {
            Guarded &g = *static_cast<Guarded *>(context);
            if (g.failed.load(std::memory_order_relaxed)) {
                return;
            }
            try {
                g.task(index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(g.first);
                if (!g.error) {
                    g.error = std::current_exception();
                }
                g.failed.store(true, std::memory_order_relaxed);
            }
        },
        &guarded);
    if (guarded.error) {
        std::rethrow_exception(guarded.error);
    }
}

} // namespace nn
} // namespace snn
