#include "nn/thread_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

namespace snn {
namespace nn {
namespace {

// Workers wait for a new generation of work, take task indices from one
// counter until none is left, and report back; the caller takes indices
// too, then waits for the workers that joined the generation. The pool is
// never destroyed: at exit its idle workers are simply ended with the
// process, and no destructor ever waits on them.
class Pool {
public:
    bool try_run(int count, int threads, TaskFunction task, void *context) {
        std::unique_lock<std::mutex> busy(use_, std::try_to_lock);
        if (!busy.owns_lock()) {
            return false;
        }
        const int helpers = std::min(count, threads) - 1;
        {
            std::lock_guard<std::mutex> lock(state_);
            while (static_cast<int>(workers_.size()) < helpers) {
                const int index = static_cast<int>(workers_.size());
                workers_.emplace_back([this, index] { work(index); });
            }
            task_ = task;
            context_ = context;
            count_ = count;
            helpers_ = helpers;
            next_.store(0);
            pending_ = helpers;
            ++generation_;
        }
        wake_.notify_all();
        take_tasks();
        std::unique_lock<std::mutex> lock(state_);
        done_.wait(lock, [this] { return pending_ == 0; });
        return true;
    }

private:
    void take_tasks() {
        for (int i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
            task_(context_, i);
        }
    }

    void work(int index) {
        unsigned long long seen = 0;
        std::unique_lock<std::mutex> lock(state_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (index >= helpers_) {
                continue;
            }
            lock.unlock();
            take_tasks();
            lock.lock();
            if (--pending_ == 0) {
                done_.notify_one();
            }
        }
    }

    std::mutex use_;
    std::mutex state_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    TaskFunction task_ = nullptr;
    void *context_ = nullptr;
    int count_ = 0;
    int helpers_ = 0;
    std::atomic<int> next_{0};
    int pending_ = 0;
    unsigned long long generation_ = 0;
};

std::atomic<Pool *> pool{nullptr};
std::atomic<pid_t> pool_process{0};
std::mutex pool_creation;

Pool *current_pool() {
    const pid_t process = getpid();
    Pool *existing = pool.load();
    if (existing != nullptr && pool_process.load() == process) {
        return existing;
    }
    if (existing != nullptr) {
        // A child of fork: the parent's workers are not here, and the
        // parent's locks may have been held when it forked.
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(pool_creation);
    if (pool.load() == nullptr) {
        pool_process.store(process);
        pool.store(new Pool);
    }
    return pool.load();
}

void forget_pool_in_child() {
    // Runs in the child of fork, on its only thread: the next pass there
    // makes a pool of its own (the parent's is left as it was, unused).
    pool.store(nullptr);
    pool_process.store(0);
    new (&pool_creation) std::mutex;
}

const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

} // namespace

void run_tasks(int count, int threads, TaskFunction task, void *context) {
    static_cast<void>(registered);
    Pool *helpers = count > 1 && threads > 1 ? current_pool() : nullptr;
    if (helpers != nullptr && helpers->try_run(count, threads, task, context)) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        task(context, i);
    }
}

} // namespace nn
} // namespace snn
