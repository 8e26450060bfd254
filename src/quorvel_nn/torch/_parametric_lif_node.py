"""spikingjelly's ParametricLIFNode, a LIFNode whose membrane time constant is learned: native forward
and backward passes over all steps, on time-major `[T, B, D]` currents."""

from __future__ import annotations

import math
from typing import Any, Sequence

import torch
from torch import Tensor, nn

from quorvel_nn import _native
from quorvel_nn.surrogates import SurrogateName
from quorvel_nn.torch._layer_inputs import Reading, read_call
from quorvel_nn.torch._spikingjelly_node import SpikingjellyNode, SpikingjellyStepMode
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, pass_threads, sequence_view, tensor_of, threads_setting,
)
from quorvel_nn.torch._neuron_routes import NeuronPasses, register_neuron, run_neuron

__all__ = ["ParametricLIFNode"]

# What the passes take besides the tensors: decay_input, v_threshold, v_reset, surrogate, its
# parameter, threads (`threads_setting`).
Settings = tuple[bool, float, "float | None", str, float, int]
RESULTS = ("charged", "spike", "membrane", "drive")


def _native_parameters(reciprocal_tau: Tensor, settings: Settings) -> dict[str, object]:
    decay_input, v_threshold, v_reset = settings[:3]
    return {"reciprocal_tau": numpy_view(reciprocal_tau, "reciprocal_tau"), "decay_input": decay_input,
            "v_threshold": v_threshold, "v_reset": v_reset}


def _forward(current: Tensor, parameters: Sequence[Tensor], initial: Sequence[Tensor | float],
             settings: Settings) -> tuple[Tensor, ...]:
    """Charged membranes, spikes, membranes after the reset and the drives f (h = v + f*q), `[T, B, D]`;
    `parameters` the one reciprocal_tau q = sigmoid(w)."""
    results = _native.neuron_forward(
        "parametric_lif_node", numpy_view(current, "current").transpose(1, 0, 2), [initial_view(initial[0], "initial")],
        _native_parameters(parameters[0], settings), True, pass_threads(settings[-1]))
    return tuple(tensor_of(result).transpose(0, 1) for result in results)


def _backward(grads: Sequence[Tensor | None], results: Sequence[Tensor], parameters: Sequence[Tensor],
              initial: Sequence[Tensor | float], settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]`, dL/dq and dL/dinitial `[B, D]` from one native pass, the reset held
    constant (`detach_reset=True`); no loss reads the charged membranes or the drives."""
    surrogate, parameter, threads = settings[3:]
    grad_current, grad_initial, grad_q = _native.neuron_backward(
        "parametric_lif_node", [None, sequence_view(grads[1], "grad_spike"), sequence_view(grads[2], "grad_membrane"),
                                None],
        [sequence_view(result, name) for result, name in zip(results, RESULTS)], [],
        _native_parameters(parameters[0], settings), surrogate, parameter, True, pass_threads(threads))
    return tensor_of(grad_current).transpose(0, 1), tensor_of(grad_q), tensor_of(grad_initial)


_PASSES = register_neuron(NeuronPasses("parametric_lif_node", results=4, parameters=1, states=1, forward=_forward,
                                       backward=_backward))


class ParametricLIFNode(SpikingjellyNode):
    """spikingjelly's `ParametricLIFNode(init_tau, decay_input, v_threshold, v_reset, detach_reset=True)`
    (PLIF, Fang et al. 2021) on time-major `[T, B, *shape]` currents or one step: a LIFNode whose
    1/tau = sigmoid(w) is learned, `w` one parameter of the layer (spikingjelly's name and
    `state_dict` key, -log(init_tau - 1) at first). Each step h = v + (x - (v - v_reset))*q
    (`decay_input`) or h = v - (v - v_reset)*q + x, q = sigmoid(w) in float32, a spike where h >=
    v_threshold, then the reset within the step (to `v_reset`, or by subtracting `v_threshold` when
    `v_reset` is None): bit for bit its float32 spikes and membranes on the CPU. The reset is held
    constant backwards (spikingjelly's `detach_reset=True`; its default False also differentiates
    the reset); the surrogate is any of `quorvel_nn.surrogates`, "sigmoid" of alpha 4 by default,
    as spikingjelly's. Both passes run on `threads` native threads, torch's own count when None
    (the same bits for any)."""

    def __init__(self, init_tau: float = 2.0, decay_input: bool = True, v_threshold: float = 1.0,
                 v_reset: float | None = 0.0, surrogate: SurrogateName = "sigmoid", alpha: float | None = None,
                 slope: float | None = None, threads: int | None = None, step_mode: SpikingjellyStepMode = "auto",
                 store_v_seq: bool = False, surrogate_function: Any = None, detach_reset: bool = True,
                 backend: str = "torch") -> None:
        """spikingjelly's ParametricLIFNode arguments (`v_reset=None` for the soft reset;
        `surrogate_function`, `step_mode`, `store_v_seq`, `detach_reset=True`, `backend="torch"`), or the
        surrogate gradient `surrogate` of `alpha` or `slope`; `threads` for both passes. The model:
        help(ParametricLIFNode); the step modes: help(ParametricLIFNode.forward)."""
        init_tau = float(init_tau)
        if not (init_tau > 1.0 and math.isfinite(init_tau)):
            raise ValueError(f"init_tau must be a finite number above 1, got {init_tau!r}")
        super().__init__(decay_input, v_threshold, v_reset, surrogate, alpha, slope, threads, step_mode, store_v_seq,
                         surrogate_function, detach_reset, backend)
        self.w = nn.Parameter(torch.as_tensor(-math.log(init_tau - 1.0), dtype=torch.float32))

    def run(self, current: Tensor, initial: Tensor | float | None, reading: Reading) -> tuple[Tensor, Tensor]:
        call = read_call(current, (("initial", initial, 0.0 if self.v_reset is None else self.v_reset),), {},
                         reading)
        settings = (self.decay_input, self.v_threshold, self.v_reset, self.surrogate, self.alpha,
                    threads_setting(self.threads))
        _, spikes, membranes, _ = run_neuron(_PASSES, call.current, (self.w.sigmoid(),), call.starts, settings)
        return call.result(spikes), call.result(membranes)

    def extra_repr(self) -> str:
        with torch.no_grad():
            tau = float(1.0 / self.w.sigmoid())
        return f"tau={tau}, decay_input={self.decay_input}, v_threshold={self.v_threshold}, v_reset={self.v_reset}"
