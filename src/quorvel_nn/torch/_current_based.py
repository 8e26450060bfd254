"""Current-based neurons as norse computes them: `CubaLIF` (norse's `LIFCell` / `LIF`, NIR's CubaLIF)
and `CubaLI` (norse's `LICell` / `LI`, NIR's CubaLI, a readout without spikes), native forward and
backward passes over all steps, on time-major currents."""

from __future__ import annotations

from typing import Any, Callable, cast

import numpy as np
import torch
from numpy.typing import NDArray
from torch import Tensor, nn
from torch.autograd.function import once_differentiable

from quorvel_nn import _native
from quorvel_nn.surrogates import SurrogateName, surrogate_value
from quorvel_nn.torch._layer_inputs import NeuronCall, Reading, read_call
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, pass_threads, sequence_view, tensor_of, threads_setting,
)
from quorvel_nn.torch._norse_constants import register_constants, time_step
from quorvel_nn.torch._operators import LIBRARY, compiling, in_layout

__all__ = ["CubaLI", "CubaLICell", "CubaLIF", "CubaLIFCell"]

# What the passes take besides the tensors: fires, surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[bool, str, float, int]
# mem_rate, syn_rate, v_leak, v_th, v_reset: (D,) or 0-d float32 tensors.
Constants = tuple[Tensor, Tensor, Tensor, Tensor, Tensor]
CONSTANT_NAMES = ("mem_rate", "syn_rate", "v_leak", "v_th", "v_reset")



ConstantViews = tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32],
                      NDArray[np.float32]]


def _constant_views(constants: Constants) -> ConstantViews:
    mem_rate, syn_rate, v_leak, v_th, v_reset = (numpy_view(value, name) for value, name in
                                                 zip(constants, CONSTANT_NAMES))
    return mem_rate, syn_rate, v_leak, v_th, v_reset


def _forward(current: Tensor, constants: Constants, initial: tuple[Tensor | float, Tensor | float],
             settings: Settings) -> tuple[Tensor, ...]:
    """The forward's results `[T, B, D]`, outside any graph: charged membranes, spikes, membranes and
    synaptic currents (fires), or membranes and synaptic currents."""
    fires, _, _, threads = settings
    results = _native.current_based_forward(
        numpy_view(current, "current").transpose(1, 0, 2), *_constant_views(constants),
        initial_view(initial[0], "initial_membrane"), initial_view(initial[1], "initial_synaptic"), fires, True,
        pass_threads(threads))
    return tuple(tensor_of(result).transpose(0, 1) for result in results)


def _backward(grads: tuple[Tensor | None, Tensor | None, Tensor | None], saved: tuple[Tensor | None, Tensor | None],
              like: Tensor, constants: Constants, settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]`, dL/dinitial_membrane and dL/dinitial_synaptic `[B, D]` from
    dL/d(spikes, membranes, synaptic currents), the charged membranes and spikes (fires)."""
    fires, surrogate, parameter, threads = settings
    grad_s, grad_v, grad_i = grads
    if grad_v is None and grad_i is None and not fires:
        grad_v = torch.zeros_like(like)
    mem_rate, syn_rate, v_leak, v_th, v_reset = _constant_views(constants)
    grad_current, grad_v0, grad_i0 = _native.current_based_backward(
        sequence_view(grad_s, "grad_spike"), sequence_view(grad_v, "grad_membrane"),
        sequence_view(grad_i, "grad_synaptic"), sequence_view(saved[0], "charged"), sequence_view(saved[1], "spike"), mem_rate, syn_rate, v_leak, v_th, v_reset, fires,
        surrogate, parameter, True, pass_threads(threads))
    return tensor_of(grad_current).transpose(0, 1), tensor_of(grad_v0), tensor_of(grad_i0)


class _CurrentBasedFunction(torch.autograd.Function):
    """The neurons' results as `_forward` gives them; the reset held constant backwards."""

    @staticmethod
    def forward(ctx: Any, current: Tensor, initial_membrane: Tensor | float, initial_synaptic: Tensor | float,
                constants: Constants, settings: Settings) -> tuple[Tensor, ...]:
        results = _forward(current, constants, (initial_membrane, initial_synaptic), settings)
        ctx.save_for_backward(*(results[:2] if settings[0] else ()))
        ctx.constants, ctx.settings = constants, settings
        ctx.set_materialize_grads(False)
        return results

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, *grads: Tensor | None) -> tuple[Any, ...]:
        fires = ctx.settings[0]
        saved = tuple(ctx.saved_tensors) if fires else (None, None)
        # Results: (charged, spikes, membranes, synaptic) or (membranes, synaptic).
        upstream = (grads[1], grads[2], grads[3]) if fires else (None, grads[0], grads[1])
        like = grads[-2] if grads[-2] is not None else grads[-1]
        grad_current, grad_v0, grad_i0 = _backward(upstream, saved, cast(Tensor, like), ctx.constants, ctx.settings)
        wanted = ctx.needs_input_grad
        return grad_current, grad_v0 if wanted[1] else None, grad_i0 if wanted[2] else None, None, None


_apply = cast(Callable[..., tuple[Tensor, ...]], _CurrentBasedFunction.apply)


# The same passes as operators, for torch.compile (`_operators`): one for each model, one backward.
def _operator_forward(current: Tensor, mem_rate: Tensor, syn_rate: Tensor, v_leak: Tensor, v_th: Tensor,
                      v_reset: Tensor, initial_membrane: Tensor | None, initial_synaptic: Tensor | None,
                      membrane_value: float, synaptic_value: float, fires: bool, threads: int) -> tuple[Tensor, ...]:
    initial = (membrane_value if initial_membrane is None else initial_membrane,
               synaptic_value if initial_synaptic is None else initial_synaptic)
    results = _forward(current, (mem_rate, syn_rate, v_leak, v_th, v_reset), initial, (fires, "given", 1.0, threads))
    return tuple(in_layout(result, current.new_empty(current.shape)) for result in results)


@torch.library.custom_op(f"{LIBRARY}::cuba_lif", mutates_args=())
def _cuba_lif_operator(current: Tensor, mem_rate: Tensor, syn_rate: Tensor, v_leak: Tensor, v_th: Tensor,
                       v_reset: Tensor, initial_membrane: Tensor | None, initial_synaptic: Tensor | None,
                       membrane_value: float, synaptic_value: float, threads: int, surrogate: str,
                       surrogate_parameter: float) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    charged, spikes, membranes, synaptic = _operator_forward(
        current, mem_rate, syn_rate, v_leak, v_th, v_reset, initial_membrane, initial_synaptic, membrane_value,
        synaptic_value, True, threads)
    return charged, spikes, membranes, synaptic


@_cuba_lif_operator.register_fake
def _(current: Tensor, *_: object) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    return tuple(current.new_empty(current.shape) for _ in range(4))  # type: ignore[return-value]


@torch.library.custom_op(f"{LIBRARY}::cuba_li", mutates_args=())
def _cuba_li_operator(current: Tensor, mem_rate: Tensor, syn_rate: Tensor, v_leak: Tensor, v_th: Tensor,
                      v_reset: Tensor, initial_membrane: Tensor | None, initial_synaptic: Tensor | None,
                      membrane_value: float, synaptic_value: float, threads: int) -> tuple[Tensor, Tensor]:
    membranes, synaptic = _operator_forward(current, mem_rate, syn_rate, v_leak, v_th, v_reset, initial_membrane,
                                            initial_synaptic, membrane_value, synaptic_value, False, threads)
    return membranes, synaptic


@_cuba_li_operator.register_fake
def _(current: Tensor, *_: object) -> tuple[Tensor, Tensor]:
    return current.new_empty(current.shape), current.new_empty(current.shape)


@torch.library.custom_op(f"{LIBRARY}::current_based_backward", mutates_args=())
def _backward_operator(grad_spike: Tensor | None, grad_membrane: Tensor | None, grad_synaptic: Tensor | None,
                       charged: Tensor | None, spike: Tensor | None, like: Tensor, mem_rate: Tensor, syn_rate: Tensor,
                       v_leak: Tensor, v_th: Tensor, v_reset: Tensor, fires: bool, surrogate: str,
                       surrogate_parameter: float, threads: int) -> tuple[Tensor, Tensor, Tensor]:
    grad_current, grad_v0, grad_i0 = _backward(
        (grad_spike, grad_membrane, grad_synaptic), (charged, spike), like,
        (mem_rate, syn_rate, v_leak, v_th, v_reset), (fires, surrogate, surrogate_parameter, threads))
    return in_layout(grad_current, like.new_empty(like.shape)), grad_v0, grad_i0


@_backward_operator.register_fake
def _(grad_spike: Tensor | None, grad_membrane: Tensor | None, grad_synaptic: Tensor | None, charged: Tensor | None,
      spike: Tensor | None, like: Tensor, *_: object) -> tuple[Tensor, Tensor, Tensor]:
    return like.new_empty(like.shape), like.new_empty(like.shape[1:]), like.new_empty(like.shape[1:])


def _setup(fires: bool) -> Callable[[Any, tuple[Any, ...], tuple[Tensor, ...]], None]:
    def setup(ctx: Any, inputs: tuple[Any, ...], output: tuple[Tensor, ...]) -> None:
        # inputs: current, the five constants, the two initial tensors and numbers, threads, and (fires) the
        # surrogate and its parameter.
        constants = inputs[1:6]
        ctx.save_for_backward(*constants, *(output[:2] if fires else (None, None)), output[-1])
        ctx.given = (inputs[6] is not None, inputs[7] is not None)
        ctx.threads = inputs[10]
        ctx.surrogate = inputs[11:13] if fires else ("given", 1.0)

    return setup


def _operator_backward(fires: bool) -> Callable[..., tuple[Any, ...]]:
    def backward(ctx: Any, *grads: Tensor | None) -> tuple[Any, ...]:
        *constants, charged, spike, like = ctx.saved_tensors
        upstream = (grads[1], grads[2], grads[3]) if fires else (None, grads[0], grads[1])
        grad_current, grad_v0, grad_i0 = _backward_operator(*upstream, charged, spike, like, *constants, fires,
                                                            *ctx.surrogate, ctx.threads)
        return ((grad_current,) + (None,) * 5 + (grad_v0 if ctx.given[0] else None, grad_i0 if ctx.given[1] else None)
                + (None,) * (5 if fires else 3))

    return backward


_cuba_lif_operator.register_autograd(_operator_backward(True), setup_context=_setup(True))
_cuba_li_operator.register_autograd(_operator_backward(False), setup_context=_setup(False))


class _CurrentBased(nn.Module):
    """The constants and the forward of `CubaLIF` (fires) and `CubaLI`."""

    fires: bool
    # norse's class split: the module runs a whole sequence `[T, *shape]`, the cell one step `[*shape]`.
    reading: Reading = "sequence"

    def __init__(self, tau_syn_inv: float | Tensor, tau_mem_inv: float | Tensor, v_leak: float | Tensor,
                 v_th: float | Tensor, v_reset: float | Tensor, dt: float, surrogate: SurrogateName,
                 surrogate_parameter: float | None, threads: int | None) -> None:
        super().__init__()
        self.dt = time_step(dt)
        self.surrogate = surrogate
        self.surrogate_parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
        threads_setting(threads)
        self.threads = threads
        self.tau_syn_inv: Tensor
        self.tau_mem_inv: Tensor
        self.v_leak: Tensor
        self.v_th: Tensor
        self.v_reset: Tensor
        register_constants(self, dict(tau_syn_inv=tau_syn_inv, tau_mem_inv=tau_mem_inv, v_leak=v_leak, v_th=v_th,
                                      v_reset=v_reset))

    def run(self, current: Tensor, initial_membrane: Tensor | float | None,
            initial_synaptic: Tensor | float | None) -> tuple[tuple[Tensor, ...], NeuronCall]:
        constants = dict(tau_syn_inv=self.tau_syn_inv, tau_mem_inv=self.tau_mem_inv, v_leak=self.v_leak,
                         v_th=self.v_th, v_reset=self.v_reset)
        call = read_call(current, (("initial_membrane", initial_membrane, self.v_leak),
                                   ("initial_synaptic", initial_synaptic, 0.0)), constants, self.reading)
        current, (start_membrane, start_synaptic) = call.current, call.starts
        # The rates as norse forms them from its parameters: dt * tau_mem_inv and -dt * tau_syn_inv, in float32.
        tau_syn_inv, tau_mem_inv, v_leak, v_th, v_reset = (call.parameter(value) for value in constants.values())
        constants_flat = (self.dt * tau_mem_inv, -self.dt * tau_syn_inv, v_leak, v_th, v_reset)
        settings = (self.fires, self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
        if compiling():
            operator = _cuba_lif_operator if self.fires else _cuba_li_operator
            tensors = [value if isinstance(value, Tensor) else None for value in (start_membrane, start_synaptic)]
            numbers = [value if isinstance(value, float) else 0.0 for value in (start_membrane, start_synaptic)]
            extra = (self.surrogate, self.surrogate_parameter) if self.fires else ()
            results = operator(current, *constants_flat, *tensors, *numbers, settings[3], *extra)
        elif torch.is_grad_enabled() and any(isinstance(value, Tensor) and value.requires_grad for value in
                                             (current, start_membrane, start_synaptic)):
            results = _apply(current, start_membrane, start_synaptic, constants_flat, settings)
        else:
            results = _forward(current, constants_flat, (start_membrane, start_synaptic), settings)
        return tuple(call.result(result) for result in results), call


class CubaLIF(_CurrentBased):
    """norse's `LIFCell` / `LIF` with `LIFParameters(tau_syn_inv, tau_mem_inv, v_leak, v_th, v_reset)`
    and its `dt`, on time-major `[T, *shape]` currents (NIR's CubaLIF): each step the synaptic current
    jumps by the input (j = i + x), the membrane integrates it (u = v + dt*tau_mem_inv*((v_leak - v) + j)),
    the current decays (i = j - dt*tau_syn_inv*j), a spike where u > v_th, and v = (1 - z)*u + z*v_reset:
    norse's Euler step in its order of operations, bit for bit its float32 spikes, membranes and
    currents. The reset is held constant backwards (norse differentiates through it); the surrogate
    is any of `quorvel_nn.surrogates`, by default "fast_sigmoid" of slope 1, which is norse's
    `method="super"` (its SuperSpike, 1/(|x| + 1)^2). The constants are numbers or (D,) tensors,
    buffers of the layer (norse's are not parameters either); norse's defaults."""

    fires = True

    def __init__(self, tau_syn_inv: float | Tensor = 200.0, tau_mem_inv: float | Tensor = 100.0,
                 v_leak: float | Tensor = 0.0, v_th: float | Tensor = 1.0, v_reset: float | Tensor = 0.0,
                 dt: float = 0.001, surrogate: SurrogateName = "fast_sigmoid", surrogate_parameter: float | None = 1.0,
                 threads: int | None = None) -> None:
        """norse's LIFParameters and dt (its defaults), the surrogate gradient `surrogate` of
        `surrogate_parameter`, `threads` for both passes. The model: help(CubaLIF)."""
        super().__init__(tau_syn_inv, tau_mem_inv, v_leak, v_th, v_reset, dt, surrogate, surrogate_parameter, threads)

    def forward(self, current: Tensor, initial_membrane: Tensor | float | None = None,
                initial_synaptic: Tensor | float | None = None) -> tuple[Tensor, Tensor, Tensor]:
        """Spikes, membranes and synaptic currents, each shaped as `current`: a whole sequence
        `[T, *shape]` as norse's `LIF` takes it (`[T, B, D]`, `[T, D]`, `[T, B, C, H, W]`; `CubaLIFCell`
        for one step), from the states before the first step, which broadcast against a step (norse's:
        v_leak and 0 when not given)."""
        (_, spikes, membranes, synaptic), _ = self.run(current, initial_membrane, initial_synaptic)
        return spikes, membranes, synaptic


class CubaLIFCell(CubaLIF):
    """norse's `LIFCell`: `CubaLIF` one step at a time, the step of any shape, `spk, v, i =
    cell(x, v, i)` with the states the step before returned (norse's defaults when None)."""

    reading = "step"


class CubaLI(_CurrentBased):
    """norse's `LICell` / `LI` with `LIParameters(tau_syn_inv, tau_mem_inv, v_leak)` and its `dt`, on
    time-major `[T, *shape]` currents (NIR's CubaLI): `CubaLIF` without the threshold, a readout whose
    membranes are the output; bit for bit norse's float32 membranes and currents."""

    fires = False

    def __init__(self, tau_syn_inv: float | Tensor = 200.0, tau_mem_inv: float | Tensor = 100.0,
                 v_leak: float | Tensor = 0.0, dt: float = 0.001, threads: int | None = None) -> None:
        """norse's LIParameters and dt (its defaults), `threads` for both passes. The model: help(CubaLI)."""
        super().__init__(tau_syn_inv, tau_mem_inv, v_leak, 0.0, 0.0, dt, "fast_sigmoid", 1.0, threads)

    def forward(self, current: Tensor, initial_membrane: Tensor | float | None = None,
                initial_synaptic: Tensor | float | None = None) -> tuple[Tensor, Tensor]:
        """Membranes and synaptic currents, each shaped as `current`: a whole sequence `[T, *shape]`
        as norse's `LI` takes it (`CubaLICell` for one step), from the states before the first step
        (v_leak and 0 when not given)."""
        (membranes, synaptic), _ = self.run(current, initial_membrane, initial_synaptic)
        return membranes, synaptic


class CubaLICell(CubaLI):
    """norse's `LICell`: `CubaLI` one step at a time, the step of any shape."""

    reading = "step"
