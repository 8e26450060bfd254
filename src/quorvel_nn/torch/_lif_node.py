"""spikingjelly's neurons that charge, fire and reset within the step, LIFNode and IFNode: native forward
and backward passes over all steps, on time-major `[T, B, D]` currents."""

from __future__ import annotations

from typing import Any, Callable, cast

import numpy as np
import torch
from torch import Tensor, nn
from torch.autograd.function import once_differentiable

from quorvel_nn import _native
from quorvel_nn.surrogates import SurrogateName, surrogate_parameter
from quorvel_nn.torch._layer_inputs import read_call, states_rule
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, optional_view, pass_threads, tensor_of, threads_setting,
)
from quorvel_nn.torch._operators import LIBRARY, compiling, in_layout

__all__ = ["IFNode", "LIFNode"]


# What the passes take besides the tensors: tau, decay_input, v_threshold, v_reset, surrogate, its
# parameter, threads (`threads_setting`).
Settings = tuple["float | None", bool, float, "float | None", str, float, int]


def _lif_node_forward(current: Tensor, initial: Tensor | float,
                      settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
    """Charged membranes, spikes and membranes after the reset, `[T, B, D]`, outside any graph;
    `initial` a `[B, D]` tensor or one number for every neuron."""
    tau, decay_input, v_threshold, v_reset, _, _, threads = settings
    start = initial_view(initial, "initial")
    charged, spikes, membranes = _native.lif_node_forward(
        numpy_view(current, "current").transpose(1, 0, 2), start, tau, decay_input, v_threshold, v_reset, True,
        pass_threads(threads))
    return (tensor_of(charged).transpose(0, 1), tensor_of(spikes).transpose(0, 1),
            tensor_of(membranes).transpose(0, 1))


def _lif_node_backward(grad_spike: Tensor | None, grad_membrane: Tensor | None, charged: Tensor, spike: Tensor,
                       settings: Settings) -> tuple[Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]` and dL/dinitial `[B, D]` from one native pass: the surrogate's
    derivative at h - v_threshold, the adjoint."""
    tau, decay_input, v_threshold, v_reset, surrogate, parameter, threads = settings
    grad_s = optional_view(grad_spike, "grad_spike")
    grad_v = optional_view(grad_membrane, "grad_membrane")
    grad_current, grad_initial, _ = _native.lif_node_backward(
        None if grad_s is None else grad_s.transpose(1, 0, 2), None if grad_v is None else grad_v.transpose(1, 0, 2),
        numpy_view(spike, "spikes").transpose(1, 0, 2), tau, decay_input, v_reset is not None, True,
        numpy_view(charged, "charged").transpose(1, 0, 2), v_threshold, surrogate, parameter, pass_threads(threads))
    return tensor_of(grad_current).transpose(0, 1), tensor_of(grad_initial)


class _LIFNodeFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, current: Tensor, initial: Tensor | float, settings: Settings) -> tuple[Tensor, Tensor]:
        h, s, v = _lif_node_forward(current, initial, settings)
        ctx.save_for_backward(h, s)
        ctx.settings = settings
        ctx.set_materialize_grads(False)
        return s, v

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_spike: Tensor | None, grad_membrane: Tensor | None) -> tuple[Any, ...]:
        h, s = ctx.saved_tensors
        grad_current, grad_initial = _lif_node_backward(grad_spike, grad_membrane, h, s, ctx.settings)
        return grad_current, grad_initial if ctx.needs_input_grad[1] else None, None


_apply_lif_node = cast(Callable[..., tuple[Tensor, Tensor]], _LIFNodeFunction.apply)


# The same passes as operators, for torch.compile (`_operators`); the charged membranes are a third
# result, which the backward pass reads. The initial state is a tensor, or None and one number.
@torch.library.custom_op(f"{LIBRARY}::lif_node", mutates_args=())
def _lif_node_operator(current: Tensor, initial: Tensor | None, initial_value: float, tau: float | None,
                       decay_input: bool,
                       v_threshold: float, v_reset: float | None, surrogate: str, surrogate_parameter: float,
                       threads: int) -> tuple[Tensor, Tensor, Tensor]:
    charged, spikes, membranes = _lif_node_forward(
        current, initial_value if initial is None else initial,
        (tau, decay_input, v_threshold, v_reset, surrogate, surrogate_parameter, threads))
    like = current.new_empty(current.shape)
    return in_layout(charged, like), in_layout(spikes, like), in_layout(membranes, like)


@_lif_node_operator.register_fake
def _(current: Tensor, *_: object) -> tuple[Tensor, Tensor, Tensor]:
    return current.new_empty(current.shape), current.new_empty(current.shape), current.new_empty(current.shape)


@torch.library.custom_op(f"{LIBRARY}::lif_node_backward", mutates_args=())
def _lif_node_backward_operator(grad_spike: Tensor | None, grad_membrane: Tensor | None, charged: Tensor,
                                spike: Tensor, tau: float | None, decay_input: bool, v_threshold: float,
                                v_reset: float | None, surrogate: str, surrogate_parameter: float,
                                threads: int) -> tuple[Tensor, Tensor]:
    grad_current, grad_initial = _lif_node_backward(
        grad_spike, grad_membrane, charged, spike,
        (tau, decay_input, v_threshold, v_reset, surrogate, surrogate_parameter, threads))
    return in_layout(grad_current, charged.new_empty(charged.shape)), grad_initial


@_lif_node_backward_operator.register_fake
def _(grad_spike: Tensor | None, grad_membrane: Tensor | None, charged: Tensor, *_: object) -> tuple[Tensor, Tensor]:
    return charged.new_empty(charged.shape), charged.new_empty(charged.shape[1:])


def _lif_node_setup(ctx: Any, inputs: tuple[Any, ...], output: tuple[Tensor, Tensor, Tensor]) -> None:
    ctx.save_for_backward(output[0], output[1])
    ctx.given_initial = inputs[1] is not None
    ctx.settings = inputs[3:]


def _lif_node_operator_backward(ctx: Any, grad_charged: Tensor | None, grad_spike: Tensor | None,
                                grad_membrane: Tensor | None) -> tuple[Any, ...]:
    # The charged membranes are a result only for the backward pass: no loss reads them.
    h, s = ctx.saved_tensors
    grad_current, grad_initial = _lif_node_backward_operator(grad_spike, grad_membrane, h, s, *ctx.settings)
    return (grad_current, grad_initial if ctx.given_initial else None) + (None,) * 8


_lif_node_operator.register_autograd(_lif_node_operator_backward, setup_context=_lif_node_setup)


def _finite_in_float32(value: float) -> bool:
    with np.errstate(over="ignore"):
        return bool(np.isfinite(np.float32(value)))


class _ChargeFireReset(nn.Module):
    """spikingjelly's neurons that charge, fire where h >= v_threshold and reset within the step:
    the settings and the forward of LIFNode (tau a number) and IFNode (tau None: no leak)."""

    def __init__(self, tau: float | None, decay_input: bool, v_threshold: float, v_reset: float | None,
                 surrogate: SurrogateName, alpha: float | None, slope: float | None, threads: int | None) -> None:
        super().__init__()
        if tau is not None:
            tau = float(tau)
            # The passes compute in float32: a constant is checked as it will be used there.
            if not (tau > 1.0 and _finite_in_float32(tau)):
                raise ValueError(f"tau must be a number above 1, finite in float32, got {tau!r}")
        for name, value in (("v_threshold", v_threshold), ("v_reset", v_reset)):
            if value is not None and not _finite_in_float32(float(value)):
                raise ValueError(f"{name} must be finite in float32 (within +-3.4e38), got {value!r}")
        self.alpha = surrogate_parameter(surrogate, alpha, slope)
        threads_setting(threads)
        self.tau, self.decay_input = tau, bool(decay_input)
        self.v_threshold = float(v_threshold)
        self.v_reset = None if v_reset is None else float(v_reset)
        self.surrogate = surrogate
        self.threads = threads

    @states_rule
    def forward(self, current: Tensor, initial: Tensor | float | None = None) -> tuple[Tensor, Tensor]:
        """Spikes and membranes after the reset (spikingjelly's v_seq), each shaped as `current`, from
        currents `[T, B, *shape]` (a whole sequence, spikingjelly's `step_mode="m"`) or one step
        `[B, *shape]`, and the initial membranes (v_reset, or 0 for the soft reset, when not given)."""
        call = read_call(current, (("initial", initial, 0.0 if self.v_reset is None else self.v_reset),), {})
        current, (start,) = call.current, call.starts
        settings = (self.tau, self.decay_input, self.v_threshold, self.v_reset, self.surrogate, self.alpha,
                    threads_setting(self.threads))
        if compiling():
            _, spikes, membranes = _lif_node_operator(
                current, start if isinstance(start, Tensor) else None, start if isinstance(start, float) else 0.0,
                *settings)
        elif torch.is_grad_enabled() and (current.requires_grad or (isinstance(start, Tensor) and start.requires_grad)):
            spikes, membranes = _apply_lif_node(current, start, settings)
        else:
            # Nothing to differentiate: the pass alone, without a node in the graph.
            _, spikes, membranes = _lif_node_forward(current, start, settings)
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
                 slope: float | None = None, threads: int | None = None) -> None:
        """spikingjelly's LIFNode arguments (`v_reset=None` for the soft reset), the surrogate
        gradient `surrogate` of `alpha` or `slope`, `threads` for both passes. The model: help(LIFNode)."""
        super().__init__(float(tau), decay_input, v_threshold, v_reset, surrogate, alpha, slope, threads)


class IFNode(_ChargeFireReset):
    """spikingjelly's `IFNode(v_threshold, v_reset, detach_reset=True)`, integrate-and-fire neurons
    without a leak, on time-major `[T, B, *shape]` currents or one step: h = v + x, a spike where h >= v_threshold,
    then v = v_reset (or v = h - v_threshold when `v_reset` is None), bit for bit its float32 spikes
    and membranes on the CPU; backwards as `LIFNode`, the reset held constant, any surrogate of
    `quorvel_nn.surrogates` ("sigmoid", spikingjelly's default). (snntorch's `Leaky` with `beta=1`
    is the same model in snntorch's order: the reset taken from the previous step's membrane, a
    spike where m > threshold.)"""

    def __init__(self, v_threshold: float = 1.0, v_reset: float | None = 0.0, surrogate: SurrogateName = "sigmoid",
                 alpha: float | None = None, slope: float | None = None, threads: int | None = None) -> None:
        """spikingjelly's IFNode arguments (`v_reset=None` for the soft reset), the surrogate gradient
        `surrogate` of `alpha` or `slope`, `threads` for both passes. The model: help(IFNode)."""
        super().__init__(None, True, v_threshold, v_reset, surrogate, alpha, slope, threads)
