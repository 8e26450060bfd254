#include "training/optimizer/distributed_lgc.hpp"

#include <utility>

namespace snn::training::optimizer {

namespace {
constexpr unsigned bytes_per_gib_shift = 30;
}

// The byte budget wraps modulo 2^64 for budgets of 2^34 GiB and more.
DistributedLGC::DistributedLGC(float learning_rate,
                               float weight_decay,
                               std::string directory,
                               std::size_t budget_gb)
    : lr(learning_rate), wd(weight_decay), cache_dir(std::move(directory)),
      budget_bytes(static_cast<std::uint64_t>(budget_gb) << bytes_per_gib_shift), aux_value(0) {}

void DistributedLGC::offload_state_to_ssd(int /*param_id*/) const {}

void DistributedLGC::prefetch_state_from_ssd(int /*param_id*/) const {}

} // namespace snn::training::optimizer
