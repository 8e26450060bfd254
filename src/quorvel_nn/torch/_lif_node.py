"""spikingjelly's neurons that charge, fire and reset within the step, LIFNode and IFNode: native forward
and backward passes over all steps, on time-major `[T, B, D]` currents."""

from __future__ import annotations

from typing import Sequence

from typing import Any

from torch import Tensor

from quorvel_nn import _native
from quorvel_nn.surrogates import SurrogateName
from quorvel_nn.torch._layer_inputs import Reading, read_call
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, pass_threads, sequence_view, tensor_of, threads_setting,
)
from quorvel_nn.torch._neuron_routes import NeuronPasses, register_neuron, run_neuron
from quorvel_nn.torch._spikingjelly_node import SpikingjellyNode, SpikingjellyStepMode, fits_float32

__all__ = ["IFNode", "LIFNode"]


# What the passes take besides the tensors: tau, decay_input, v_threshold, v_reset, surrogate, its
# parameter, threads (`threads_setting`).
Settings = tuple["float | None", bool, float, "float | None", str, float, int]


def _native_parameters(settings: Settings) -> dict[str, object]:
    tau, decay_input, v_threshold, v_reset = settings[:4]
    return {"tau": tau, "decay_input": decay_input, "v_threshold": v_threshold, "v_reset": v_reset}


def _lif_node_forward(current: Tensor, parameters: Sequence[Tensor], initial: Sequence[Tensor | float],
                      settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
    """Charged membranes, spikes and membranes after the reset, `[T, B, D]`; `initial` a `[B, D]`
    tensor or one number for every neuron. The charged membranes are for the backward pass."""
    threads = settings[-1]
    charged, spikes, membranes = _native.neuron_forward(
        "lif_node", numpy_view(current, "current").transpose(1, 0, 2), [initial_view(initial[0], "initial")],
        _native_parameters(settings), True, pass_threads(threads))
    return (tensor_of(charged).transpose(0, 1), tensor_of(spikes).transpose(0, 1),
            tensor_of(membranes).transpose(0, 1))


def _lif_node_backward(grads: Sequence[Tensor | None], results: Sequence[Tensor], parameters: Sequence[Tensor],
                       initial: Sequence[Tensor | float], settings: Settings) -> tuple[Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]` and dL/dinitial `[B, D]` from one native pass: the surrogate's
    derivative at h - v_threshold, the adjoint; the reset held constant (`detach_reset=True`). No
    loss reads the charged membranes, so their gradient is not taken."""
    surrogate, parameter, threads = settings[4:]
    names = ("charged", "spike", "membrane")
    grad_current, grad_initial, _ = _native.neuron_backward(
        "lif_node", [None, sequence_view(grads[1], "grad_spike"), sequence_view(grads[2], "grad_membrane")],
        [sequence_view(result, name) for result, name in zip(results, names)], [], _native_parameters(settings),
        surrogate, parameter, True, pass_threads(threads))
    return tensor_of(grad_current).transpose(0, 1), tensor_of(grad_initial)


_PASSES = register_neuron(NeuronPasses("lif_node", results=3, parameters=0, states=1, forward=_lif_node_forward,
                                       backward=_lif_node_backward))


class _ChargeFireReset(SpikingjellyNode):
    """The settings and the forward of LIFNode (tau a number) and IFNode (tau None: no leak)."""

    def __init__(self, tau: float | None, decay_input: bool, v_threshold: float, v_reset: float | None,
                 surrogate: SurrogateName, alpha: float | None, slope: float | None, threads: int | None,
                 **spikingjelly: Any) -> None:
        if tau is not None:
            tau = float(tau)
            # The passes compute in float32: a constant is checked as it will be used there.
            if not (tau > 1.0 and fits_float32(tau)):
                raise ValueError(f"tau must be a number above 1, finite in float32, got {tau!r}")
        super().__init__(decay_input, v_threshold, v_reset, surrogate, alpha, slope, threads, **spikingjelly)
        self.tau = tau

    def run(self, current: Tensor, initial: Tensor | float | None, reading: Reading) -> tuple[Tensor, Tensor]:
        call = read_call(current, (("initial", initial, 0.0 if self.v_reset is None else self.v_reset),), {},
                         reading)
        current, (start,) = call.current, call.starts
        settings = (self.tau, self.decay_input, self.v_threshold, self.v_reset, self.surrogate, self.alpha,
                    threads_setting(self.threads))
        _, spikes, membranes = run_neuron(_PASSES, current, (), (start,), settings)
        return call.result(spikes), call.result(membranes)


class LIFNode(_ChargeFireReset):
    """spikingjelly's `LIFNode(tau, decay_input, v_threshold, v_reset, detach_reset=True)` on time-major
    `[T, B, *shape]` currents or one step: spikes where the charged membrane h >= v_threshold, the reset within the
    step (to `v_reset`, or by subtracting `v_threshold` when `v_reset` is None), bit for bit its
    float32 spikes and membranes on the CPU. The reset is held constant backwards (spikingjelly's
    `detach_reset=True`); the surrogate is any of `quorvel_nn.surrogates`: "sigmoid"
    (spikingjelly's default, alpha 4) or "atan" with `alpha`, "fast_sigmoid" with `slope`. Both
    passes run on `threads` native threads, torch's own count when None (the same bits for any)."""

    tau: float

    def __init__(self, tau: float = 2.0, decay_input: bool = True, v_threshold: float = 1.0,
                 v_reset: float | None = 0.0, surrogate: SurrogateName = "sigmoid", alpha: float | None = None,
                 slope: float | None = None, threads: int | None = None, step_mode: SpikingjellyStepMode = "auto",
                 store_v_seq: bool = False, surrogate_function: Any = None, detach_reset: bool = True,
                 backend: str = "torch") -> None:
        """spikingjelly's LIFNode arguments (`v_reset=None` for the soft reset; `surrogate_function`,
        `step_mode`, `store_v_seq`, `detach_reset=True`, `backend="torch"`), or the surrogate gradient
        `surrogate` of `alpha` or `slope`; `threads` for both passes. The model: help(LIFNode); the
        step modes: help(LIFNode.forward)."""
        super().__init__(float(tau), decay_input, v_threshold, v_reset, surrogate, alpha, slope, threads,
                         step_mode=step_mode, store_v_seq=store_v_seq, surrogate_function=surrogate_function,
                         detach_reset=detach_reset, backend=backend)


class IFNode(_ChargeFireReset):
    """spikingjelly's `IFNode(v_threshold, v_reset, detach_reset=True)`, integrate-and-fire neurons
    without a leak, on time-major `[T, B, *shape]` currents or one step: h = v + x, a spike where h >= v_threshold,
    then v = v_reset (or v = h - v_threshold when `v_reset` is None), bit for bit its float32 spikes
    and membranes on the CPU; backwards as `LIFNode`, the reset held constant, any surrogate of
    `quorvel_nn.surrogates` ("sigmoid", spikingjelly's default). (snntorch's `Leaky` with `beta=1`
    is the same model in snntorch's order: the reset taken from the previous step's membrane, a
    spike where m > threshold.)"""

    def __init__(self, v_threshold: float = 1.0, v_reset: float | None = 0.0, surrogate: SurrogateName = "sigmoid",
                 alpha: float | None = None, slope: float | None = None, threads: int | None = None,
                 step_mode: SpikingjellyStepMode = "auto", store_v_seq: bool = False, surrogate_function: Any = None,
                 detach_reset: bool = True, backend: str = "torch") -> None:
        """spikingjelly's IFNode arguments (`v_reset=None` for the soft reset; `surrogate_function`,
        `step_mode`, `store_v_seq`, `detach_reset=True`, `backend="torch"`), or the surrogate gradient
        `surrogate` of `alpha` or `slope`; `threads` for both passes. The model: help(IFNode)."""
        super().__init__(None, True, v_threshold, v_reset, surrogate, alpha, slope, threads, step_mode=step_mode,
                         store_v_seq=store_v_seq, surrogate_function=surrogate_function, detach_reset=detach_reset,
                         backend=backend)
