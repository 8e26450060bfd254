#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace snn {
namespace training {
namespace optimizer {

// Holds the optimizer settings of a run. The offload and prefetch requests are
// accepted and have no effect; `cache_dir` is kept as given and never used as a
// path.
class DistributedLGC {
public:
    DistributedLGC(float lr, float wd, std::string cache_dir, std::size_t budget_gb);

    void offload_state_to_ssd(int param_id) const;
    void prefetch_state_from_ssd(int param_id) const;

private:
    float lr;
    float wd;
    std::string cache_dir;
    std::uint64_t budget_bytes;
    std::int64_t aux_value;
};

} // namespace optimizer
} // namespace training
} // namespace snn
