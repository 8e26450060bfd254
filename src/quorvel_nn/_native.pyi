import numpy as np
from numpy.typing import NDArray

def kernel_name() -> str: ...
def result_memory() -> tuple[int, int]: ...
def set_result_memory_limit(bytes: int) -> None: ...
def release_result_memory() -> None: ...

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
def lif_forward(
    currents: NDArray[np.float32],
    decay: NDArray[np.float32] | np.float32 | float,
    threshold: NDArray[np.float32] | np.float32 | float,
    initial: NDArray[np.float32] | float,
    reset: str,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...
def lif_backward(
    grad_membranes: NDArray[np.float32] | None,
    grad_spikes: NDArray[np.float32] | None,
    membranes: NDArray[np.float32],
    spikes: NDArray[np.float32],
    initial: NDArray[np.float32] | float,
    decay: NDArray[np.float32] | np.float32 | float,
    threshold: NDArray[np.float32] | np.float32 | float,
    reset: str,
    surrogate: str,
    surrogate_parameter: float,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]: ...
def synaptic_forward(
    currents: NDArray[np.float32],
    alpha: NDArray[np.float32] | np.float32 | float,
    beta: NDArray[np.float32] | np.float32 | float,
    threshold: NDArray[np.float32] | np.float32 | float,
    initial_synaptic: NDArray[np.float32] | float,
    initial_membrane: NDArray[np.float32] | float,
    reset: str,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]: ...
def synaptic_backward(
    grad_synaptic: NDArray[np.float32] | None,
    grad_membranes: NDArray[np.float32] | None,
    grad_spikes: NDArray[np.float32] | None,
    synaptic: NDArray[np.float32],
    membranes: NDArray[np.float32],
    spikes: NDArray[np.float32],
    initial_synaptic: NDArray[np.float32] | float,
    initial_membrane: NDArray[np.float32] | float,
    alpha: NDArray[np.float32] | np.float32 | float,
    beta: NDArray[np.float32] | np.float32 | float,
    threshold: NDArray[np.float32] | np.float32 | float,
    reset: str,
    surrogate: str,
    surrogate_parameter: float,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32],
           NDArray[np.float32]]: ...
def current_based_forward(
    currents: NDArray[np.float32],
    mem_rate: NDArray[np.float32] | np.float32 | float,
    syn_rate: NDArray[np.float32] | np.float32 | float,
    v_leak: NDArray[np.float32] | np.float32 | float,
    v_th: NDArray[np.float32] | np.float32 | float,
    v_reset: NDArray[np.float32] | np.float32 | float,
    initial_membrane: NDArray[np.float32] | float,
    initial_synaptic: NDArray[np.float32] | float,
    fires: bool,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], ...]: ...
def current_based_backward(
    grad_spikes: NDArray[np.float32] | None,
    grad_membranes: NDArray[np.float32] | None,
    grad_synaptic: NDArray[np.float32] | None,
    charged: NDArray[np.float32] | None,
    spikes: NDArray[np.float32] | None,
    mem_rate: NDArray[np.float32] | np.float32 | float,
    syn_rate: NDArray[np.float32] | np.float32 | float,
    v_leak: NDArray[np.float32] | np.float32 | float,
    v_th: NDArray[np.float32] | np.float32 | float,
    v_reset: NDArray[np.float32] | np.float32 | float,
    fires: bool,
    surrogate: str,
    surrogate_parameter: float,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]: ...
def adaptive_forward(
    currents: NDArray[np.float32],
    mem_rate: NDArray[np.float32] | np.float32 | float,
    syn_rate: NDArray[np.float32] | np.float32 | float,
    adapt_rate: NDArray[np.float32] | np.float32 | float,
    v_leak: NDArray[np.float32] | np.float32 | float,
    v_th: NDArray[np.float32] | np.float32 | float,
    v_reset: NDArray[np.float32] | np.float32 | float,
    beta: NDArray[np.float32] | np.float32 | float,
    initial_membrane: NDArray[np.float32] | float,
    initial_synaptic: NDArray[np.float32] | float,
    initial_threshold: NDArray[np.float32] | float,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]: ...
def adaptive_backward(
    grad_spikes: NDArray[np.float32] | None,
    grad_membranes: NDArray[np.float32] | None,
    grad_synaptic: NDArray[np.float32] | None,
    grad_thresholds: NDArray[np.float32] | None,
    spikes: NDArray[np.float32],
    membranes: NDArray[np.float32],
    synaptic: NDArray[np.float32],
    thresholds: NDArray[np.float32],
    initial_membrane: NDArray[np.float32] | float,
    initial_synaptic: NDArray[np.float32] | float,
    initial_threshold: NDArray[np.float32] | float,
    mem_rate: NDArray[np.float32] | np.float32 | float,
    syn_rate: NDArray[np.float32] | np.float32 | float,
    adapt_rate: NDArray[np.float32] | np.float32 | float,
    v_leak: NDArray[np.float32] | np.float32 | float,
    v_th: NDArray[np.float32] | np.float32 | float,
    v_reset: NDArray[np.float32] | np.float32 | float,
    beta: NDArray[np.float32] | np.float32 | float,
    surrogate: str,
    surrogate_parameter: float,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]: ...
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
def lif_node_forward(
    currents: NDArray[np.float32],
    initial: NDArray[np.float32] | float,
    tau: float | None,
    decay_input: bool,
    v_threshold: float,
    v_reset: float | None,
    time_major: bool,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]: ...
def lif_node_backward(
    grad_spikes: NDArray[np.float32] | None,
    grad_v: NDArray[np.float32] | None,
    spikes: NDArray[np.float32],
    tau: float | None,
    decay_input: bool,
    hard_reset: bool,
    time_major: bool,
    charged: NDArray[np.float32] | None = None,
    v_threshold: float = 1.0,
    surrogate: str = "given",
    surrogate_parameter: float = 1.0,
    threads: int = 1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], float]: ...
