# A call that the type checker must reject: param_id is an int, not a str.
# CI runs mypy on this file and expects exactly this error.
import quorvel

coordinator = quorvel.RebirthCoordinator()
coordinator.broadcast_rebirth("layer-3", [1, 2])
