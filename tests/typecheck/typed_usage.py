# Calls as users write them, with every input form the README documents: checked with
# mypy --strict against the stubs in CI, and run by tests/test_module.py.
import numpy as np
from numpy.typing import NDArray

import quorvel

gate = np.full((2, 8, 4), 0.9, dtype=np.float32)
membrane: NDArray[np.float32] = quorvel.fast_associative_scan(gate, [[[1.0] * 4] * 8] * 2, np.zeros((2, 4)))
trace: NDArray[np.float32] = quorvel.fast_associative_scan(g_seq=gate, u_seq=gate, s_init=gate[:, 0], reverse=True)
time_major = np.zeros((8, 2, 4), np.float32).transpose(1, 0, 2)
quorvel.fast_associative_scan(np.broadcast_to(np.float32(0.5), (2, 8, 4)), time_major, np.zeros((2, 4)), reverse=np.True_)
quorvel.fast_associative_scan(gate, gate, gate[:, 0], None)

coordinator = quorvel.RebirthCoordinator()
coordinator.broadcast_rebirth(3, [1, 2, 3])
coordinator.broadcast_rebirth(param_id=np.int32(4), dead_indices=range(5))
coordinator.broadcast_rebirth(np.int64(5), np.flatnonzero(np.array([0, 1, 0, 1])))  # a NumPy integer array
coordinator.broadcast_rebirth(6, {7, 8})
coordinator.broadcast_rebirth(6, (i for i in range(3)))
coordinator.broadcast_rebirth(6, (np.int16(1), True, np.uint8(2)))
coordinator.broadcast_rebirth(True, {9: "x"}.keys())
total: int = coordinator.get_total_rebirths(np.int32(3))
assert (total, coordinator.get_total_rebirths(6)) == (3, 8)

state = quorvel.DistributedLGC(lr=1e-3, wd=0, cache_dir="/tmp/state", budget_gb=8)
quorvel.DistributedLGC(lr=np.float32(1e-3), wd=np.float64(0.0), cache_dir=b"/tmp/state", budget_gb=np.int64(8))
quorvel.DistributedLGC(np.int32(1), True, bytearray(b"state"), np.uint64(2))
state.offload_state_to_ssd(3)
state.prefetch_state_from_ssd(param_id=np.int8(3))
