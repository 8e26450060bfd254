// The training kernels' threads: a small pool of std::threads owned by the
// extension, started on first use and grown to the largest count asked for.
// (Not OpenMP, whose runtime clashes with the one torch loads.)
//
// run_tasks(count, threads, task, context) calls task(context, i) once for
// every i in [0, count): on the calling thread and on up to threads - 1 of
// the pool's (each taking the next index left), and returns when every call
// has. Tasks must not throw. If another thread is
// already running tasks on the pool, or the process has forked since the pool
// started, the calls run on the calling thread alone (a child of fork gets a
// fresh pool on its next call). Which thread runs a task never changes what
// it computes.
#pragma once

namespace snn {
namespace nn {

using TaskFunction = void (*)(void *context, int index);

void run_tasks(int count, int threads, TaskFunction task, void *context);

// The number of threads a pass may ask for at most.
constexpr int max_threads = 256;

template <class Task>
void parallel_for(int count, int threads, Task &task) {
    if (count <= 1 || threads <= 1) {
        for (int i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    run_tasks(count, threads, [](void *context, int index) { (*static_cast<Task *>(context))(index); }, &task);
}

} // namespace nn
} // namespace snn
