"""C++ Bindings for SNN Brelk Training Engine and Accelerated Scans"""

import collections.abc
import typing

import numpy
import numpy.typing

def fast_associative_scan(
    g_seq: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    u_seq: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    s_init: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    reverse: typing.SupportsIndex | typing.SupportsFloat | None = False,
) -> numpy.typing.NDArray[numpy.float32]:
    """Lightning-fast parallel associative scan for SNN Recurrent State TTFT."""

class RebirthCoordinator:
    def __init__(self) -> None: ...
    def broadcast_rebirth(
        self,
        param_id: typing.SupportsInt | typing.SupportsIndex,
        dead_indices: collections.abc.Iterable[typing.SupportsInt | typing.SupportsIndex],
    ) -> None:
        """Broadcast dead parameters undergoing rebirth to the cluster."""
    def get_total_rebirths(self, param_id: typing.SupportsInt | typing.SupportsIndex) -> int:
        """Get the total number of historical rebirths for a specific parameter block."""

class DistributedLGC:
    def __init__(
        self,
        lr: typing.SupportsFloat | typing.SupportsIndex,
        wd: typing.SupportsFloat | typing.SupportsIndex,
        cache_dir: str | bytes | bytearray,
        budget_gb: typing.SupportsInt | typing.SupportsIndex,
    ) -> None: ...
    def offload_state_to_ssd(self, param_id: typing.SupportsInt | typing.SupportsIndex) -> None: ...
    def prefetch_state_from_ssd(self, param_id: typing.SupportsInt | typing.SupportsIndex) -> None: ...
