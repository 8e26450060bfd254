// Times the scan kernel on its own, beside a plain two-input add over the same
// arrays (the memory-bandwidth floor), without Python in the way.
//
//   cmake -S . -B build/bench -DQUORVEL_PYTHON=OFF -DQUORVEL_KERNEL_BENCH=ON
//   cmake --build build/bench --target kernel_bench
//   build/bench/kernel_bench B T D [c|tfast] [reverse]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <string>
#include <vector>

#include "scan/gated_scan.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fresh memory for each result, as NumPy allocates it: from the system, on
// transparent huge pages where the kernel offers them, 16 bytes past a page.
struct FreshBuffer {
    std::size_t bytes;
    char *base;
    float *data;
    explicit FreshBuffer(std::size_t n) : bytes(n * sizeof(float) + 4096) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        madvise(p, bytes, MADV_HUGEPAGE);
        base = static_cast<char *>(p);
        data = reinterpret_cast<float *>(base + 16);
    }
    ~FreshBuffer() { munmap(base, bytes); }
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s B T D [c|tfast] [reverse]\n", argv[0]);
        return 2;
    }
    const std::int64_t B = std::atoll(argv[1]), T = std::atoll(argv[2]), D = std::atoll(argv[3]);
    const std::string layout = argc > 4 ? argv[4] : "c";
    const bool reverse = argc > 5 && std::string(argv[5]) == "reverse";
    const std::size_t n = static_cast<std::size_t>(B * T * D);
    std::vector<float> g(n), u(n), s0(static_cast<std::size_t>(B * D));
    for (std::size_t i = 0; i < n; ++i) {
        g[i] = 0.5f + 0.5f * static_cast<float>(i % 97) / 97.0f;
        u[i] = static_cast<float>(i % 13) - 6.0f;
    }
    for (auto &x : s0) x = 1.0f;
    const std::int64_t f = 4;
    snn::scan::StridedArray3 gate{reinterpret_cast<const char *>(g.data()), {T * D * f, D * f, f}};
    snn::scan::StridedArray3 input{reinterpret_cast<const char *>(u.data()), {T * D * f, D * f, f}};
    if (layout == "tfast") {  // stored (B, D, T), viewed as (B, T, D)
        gate.strides[1] = input.strides[1] = f;
        gate.strides[2] = input.strides[2] = T * f;
    }
    const snn::scan::StridedArray2 init{reinterpret_cast<const char *>(s0.data()), {D * f, f}};
    double best_scan = 1e9, best_add = 1e9;
    for (int rep = 0; rep < 7; ++rep) {
        {
            FreshBuffer out(n);
            const auto start = Clock::now();
            snn::scan::gated_scan({B, T, D}, gate, input, init, out.data, reverse);
            best_scan = std::min(best_scan, seconds_since(start));
        }
        {
            FreshBuffer out(n);
            const auto start = Clock::now();
            float *o = out.data;
            for (std::size_t i = 0; i < n; ++i) o[i] = g[i] + u[i];
            best_add = std::min(best_add, seconds_since(start));
        }
    }
    std::printf("B=%lld T=%lld D=%lld %s%s: scan %.3f ms, add %.3f ms, R = %.2f\n",
                static_cast<long long>(B), static_cast<long long>(T), static_cast<long long>(D),
                layout.c_str(), reverse ? " reverse" : "", best_scan * 1e3, best_add * 1e3,
                best_scan / best_add);
    return 0;
}
