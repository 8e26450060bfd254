# Calls as users write them, checked with mypy --strict against the stubs.
import numpy as np
from numpy.typing import NDArray

import quorvel

gate = np.full((2, 8, 4), 0.9, dtype=np.float32)
membrane: NDArray[np.float32] = quorvel.fast_associative_scan(gate, [[[1.0] * 4] * 8] * 2, np.zeros((2, 4)))
trace: NDArray[np.float32] = quorvel.fast_associative_scan(g_seq=gate, u_seq=gate, s_init=gate[:, 0], reverse=True)

coordinator = quorvel.RebirthCoordinator()
coordinator.broadcast_rebirth(3, [1, 2, 3])
coordinator.broadcast_rebirth(param_id=np.int32(4), dead_indices=range(5))
total: int = coordinator.get_total_rebirths(3)

state = quorvel.DistributedLGC(lr=1e-3, wd=0, cache_dir="/tmp/state", budget_gb=8)
state.offload_state_to_ssd(3)
state.prefetch_state_from_ssd(param_id=3)
