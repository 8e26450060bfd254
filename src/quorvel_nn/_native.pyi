import numpy as np
from numpy.typing import NDArray

def scan_backward(
    gate: NDArray[np.float32],
    inputs: NDArray[np.float32],
    initial: NDArray[np.float32],
    states: NDArray[np.float32],
    grad_states: NDArray[np.float32],
    reverse: bool,
    gate_shape: tuple[int, ...] | None,
    time_major: bool,
) -> tuple[NDArray[np.float32] | None, NDArray[np.float32], NDArray[np.float32]]: ...
