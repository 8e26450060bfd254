#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace snn {
namespace training {
namespace rebirth {

// Running totals, per parameter block, of the parameters reported as reborn.
// Totals only ever grow; reporting an empty list still creates the entry.
class RebirthCoordinator {
public:
    void broadcast_rebirth(int param_id, const std::vector<int> &dead_indices);
    std::size_t get_total_rebirths(int param_id) const;

private:
    std::unordered_map<int, std::size_t> rebirth_totals;
};

} // namespace rebirth
} // namespace training
} // namespace snn
