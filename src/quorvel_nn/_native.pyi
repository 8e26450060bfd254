from typing import Mapping, Sequence

import numpy as np
from numpy.typing import NDArray

def kernel_name() -> str: ...
def result_memory() -> tuple[int, int]: ...
def set_result_memory_limit(bytes: int) -> None: ...
def release_result_memory() -> None: ...

# Any neuron of neuron_names(); `parameters` its arguments by name: float32 numbers or (D,) arrays
# per neuron, Python numbers, True or False, texts, None.
def neuron_names() -> tuple[str, ...]: ...
def neuron_forward(
    neuron: str,
    currents: NDArray[np.float32],
    initial: Sequence[NDArray[np.float32] | np.float32 | float],
    parameters: Mapping[str, object],
    time_major: bool = False,
    threads: int = 1,
) -> tuple[NDArray[np.float32], ...]: ...
def neuron_backward(
    neuron: str,
    grad_outputs: Sequence[NDArray[np.float32] | None],
    outputs: Sequence[NDArray[np.float32] | None],
    initial: Sequence[NDArray[np.float32] | np.float32 | float],
    parameters: Mapping[str, object],
    surrogate: str = "given",
    surrogate_parameter: float = 1.0,
    time_major: bool = False,
    threads: int = 1,
) -> tuple[NDArray[np.float32], ...]: ...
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
def row_sum(grad_out: NDArray[np.float32], threads: int = 1) -> NDArray[np.float32]: ...
def dense_product(grads: NDArray[np.float32], weights: NDArray[np.float32], threads: int = 1) -> NDArray[np.float32]: ...
def rleaky_forward(
    currents: NDArray[np.float32],
    beta: NDArray[np.float32] | np.float32 | float,
    threshold: NDArray[np.float32] | np.float32 | float,
    weight: NDArray[np.float32],
    bias: NDArray[np.float32] | None,
    spikes0: NDArray[np.float32],
    membrane0: NDArray[np.float32] | float,
    reset: str,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...
def rleaky_backward(
    grad_spikes: NDArray[np.float32] | None,
    grad_membranes: NDArray[np.float32] | None,
    spikes: NDArray[np.float32],
    membranes: NDArray[np.float32],
    spikes0: NDArray[np.float32],
    membrane0: NDArray[np.float32] | float,
    beta: NDArray[np.float32] | np.float32 | float,
    threshold: NDArray[np.float32] | np.float32 | float,
    weight: NDArray[np.float32],
    reset: str,
    surrogate: str,
    surrogate_parameter: float,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32],
           NDArray[np.float32], NDArray[np.float32]]: ...
def spike_product(
    spikes: NDArray[np.float32],
    weights: NDArray[np.float32],
    bias: NDArray[np.float32] | None,
    threads: int = 1,
) -> NDArray[np.float32] | None: ...
def spike_product_gathered(
    spikes: NDArray[np.float32],
    weight: NDArray[np.float32],
    bias: NDArray[np.float32] | None,
    threads: int = 1,
) -> NDArray[np.float32] | None: ...
def transposed(matrix: NDArray[np.float32], threads: int = 1) -> NDArray[np.float32] | None: ...
def same_bits(a: NDArray[np.float32], b: NDArray[np.float32]) -> bool: ...
def count_nonzero(matrix: NDArray[np.float32]) -> int: ...
def all_finite(matrix: NDArray[np.float32], threads: int = 1) -> bool: ...
def spike_weight_gradient(
    spikes: NDArray[np.float32],
    grad_out: NDArray[np.float32],
    threads: int = 1,
) -> NDArray[np.float32] | None: ...
