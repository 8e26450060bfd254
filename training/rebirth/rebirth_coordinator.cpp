/*
 * Keeps a count per id by adding list lengths, so repeated indices count again.
 */
#include "training/rebirth/rebirth_coordinator.hpp"

namespace snn::training::rebirth {

void RebirthCoordinator::broadcast_rebirth(int param_id, const std::vector<int> &dead_indices) {
    rebirth_totals[param_id] += dead_indices.size();
}

std::size_t RebirthCoordinator::get_total_rebirths(int param_id) const {
    // Uses find because operator[] inserts missing ids and cannot be called in a const method.
    const auto entry = rebirth_totals.find(param_id);
    return entry == rebirth_totals.end() ? 0 : entry->second;
}

} // namespace snn::training::rebirth
