"""Adaptive-threshold neurons as norse computes them: `LSNN` (norse's `LSNNCell` / `LSNN`), native
forward and backward passes over all steps, on time-major `[T, B, D]` currents."""

from __future__ import annotations

from typing import Sequence

import numpy as np
from numpy.typing import NDArray
from torch import Tensor

from quorvel_nn import _native
from quorvel_nn.surrogates import SurrogateName
from quorvel_nn.torch._layer_inputs import Reading, read_call
from quorvel_nn.torch._native_views import numpy_view, pass_threads, sequence_view, tensor_of, threads_setting
from quorvel_nn.torch._norse_constants import NorseNeuron
from quorvel_nn.torch._neuron_routes import NeuronPasses, register_neuron, run_neuron

__all__ = ["LSNN", "LSNNCell"]

# What the passes take besides the tensors: surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[str, float, int]
# mem_rate, syn_rate, adapt_rate, v_leak, v_th, v_reset, beta: (D,) or 0-d float32 tensors.
CONSTANT_NAMES = ("mem_rate", "syn_rate", "adapt_rate", "v_leak", "v_th", "v_reset", "beta")
# The states before the first step: membrane, synaptic current, threshold; each [B, D] or one number.
INITIAL_NAMES = ("initial_membrane", "initial_synaptic", "initial_threshold")


View = NDArray[np.float32]


def _native_parameters(constants: Sequence[Tensor]) -> dict[str, object]:
    """The native pass's arguments: the seven constants by name."""
    return {name: numpy_view(value, name) for value, name in zip(constants, CONSTANT_NAMES)}


def _initial_views(initial: Sequence[Tensor | float]) -> list[View | float]:
    return [value if isinstance(value, float) else numpy_view(value, name) for value, name in
            zip(initial, INITIAL_NAMES)]


def _forward(current: Tensor, parameters: Sequence[Tensor], initial: Sequence[Tensor | float],
             settings: Settings) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    """Spikes, membranes, synaptic currents and thresholds `[T, B, D]`; `parameters` the seven constants."""
    spikes, membranes, synaptic, thresholds = _native.neuron_forward(
        "lsnn", numpy_view(current, "current").transpose(1, 0, 2), _initial_views(initial),
        _native_parameters(parameters), True, pass_threads(settings[2]))
    return (tensor_of(spikes).transpose(0, 1), tensor_of(membranes).transpose(0, 1),
            tensor_of(synaptic).transpose(0, 1), tensor_of(thresholds).transpose(0, 1))


def _backward(grads: Sequence[Tensor | None], results: Sequence[Tensor], parameters: Sequence[Tensor],
              initial: Sequence[Tensor | float], settings: Settings) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]` and dL/d(each initial state) `[B, D]` from one native pass: the reset
    of the membrane held, the adaptation in the graph."""
    names = ("spike", "membrane", "synaptic", "threshold")
    g_s, g_v, g_i, g_b = (sequence_view(grad, "grad_" + name) for grad, name in zip(grads, names))
    s, v, i, b = (numpy_view(result, name).transpose(1, 0, 2) for result, name in zip(results, names))
    surrogate, parameter, threads = settings
    grad_current, grad_v0, grad_i0, grad_b0 = _native.neuron_backward(
        "lsnn", [g_s, g_v, g_i, g_b], [s, v, i, b], _initial_views(initial), _native_parameters(parameters),
        surrogate, parameter, True, pass_threads(threads))
    return tensor_of(grad_current).transpose(0, 1), tensor_of(grad_v0), tensor_of(grad_i0), tensor_of(grad_b0)


# norse's constants are buffers: the passes give no gradient for them.
_PASSES = register_neuron(NeuronPasses("lsnn", results=4, parameters=7, states=3, forward=_forward,
                                       backward=_backward, parameter_gradients=False))


class LSNN(NorseNeuron):
    """norse's `LSNNCell` / `LSNN` with `LSNNParameters(tau_syn_inv, tau_mem_inv, tau_adapt_inv, v_leak,
    v_th, v_reset, beta)` and its `dt`, on time-major `[T, *shape]` currents: a current-based LIF whose
    threshold b grows by `beta` after each spike and relaxes to `v_th` at the rate `tau_adapt_inv`.
    Each step (norse's Euler step, in its order): u = v + dt*tau_mem_inv*((v_leak - v) + i), the
    current decays by dt*tau_syn_inv, b relaxes by dt*tau_adapt_inv*(v_th - b), a spike where u > b,
    v = (1 - z)*u + z*v_reset, b grows by z*beta, and the input joins the current; bit for bit
    norse's float32 spikes, membranes, currents and thresholds.

    Backwards the reset of the membrane is held constant, as in the other layers, while the
    adaptation stays in the graph: b = a + z*beta keeps the spikes' surrogate gradient, so a loss
    reaches the membranes through the thresholds their spikes raised. The surrogate is any of
    `quorvel_nn.surrogates`, by default "fast_sigmoid" of slope 1, norse's `method="super"`. The
    constants are numbers or (D,) tensors, buffers of the layer; norse's defaults."""

    # norse's class split: the module runs a whole sequence `[T, *shape]`, the cell one step `[*shape]`.
    reading: Reading = "sequence"

    def __init__(self, tau_syn_inv: float | Tensor = 200.0, tau_mem_inv: float | Tensor = 100.0,
                 tau_adapt_inv: float | Tensor = 1 / 800, v_leak: float | Tensor = 0.0, v_th: float | Tensor = 1.0,
                 v_reset: float | Tensor = 0.0, beta: float | Tensor = 1.8, dt: float = 0.001,
                 surrogate: SurrogateName = "fast_sigmoid", surrogate_parameter: float | None = 1.0,
                 threads: int | None = None) -> None:
        """norse's LSNNParameters and dt (its defaults), the surrogate gradient `surrogate` of
        `surrogate_parameter`, `threads` for both passes. The model: help(LSNN)."""
        self.tau_syn_inv: Tensor
        self.tau_mem_inv: Tensor
        self.tau_adapt_inv: Tensor
        self.v_leak: Tensor
        self.v_th: Tensor
        self.v_reset: Tensor
        self.beta: Tensor
        super().__init__(dict(tau_syn_inv=tau_syn_inv, tau_mem_inv=tau_mem_inv, tau_adapt_inv=tau_adapt_inv,
                              v_leak=v_leak, v_th=v_th, v_reset=v_reset, beta=beta), dt, surrogate,
                         surrogate_parameter, threads)

    def forward(self, current: Tensor, initial_membrane: Tensor | float | None = None,
                initial_synaptic: Tensor | float | None = None,
                initial_threshold: Tensor | float | None = None) -> tuple[Tensor, Tensor, Tensor, Tensor]:
        """Spikes, membranes, synaptic currents and thresholds, each shaped as `current`: a whole
        sequence `[T, *shape]` as norse's `LSNN` takes it (`LSNNCell` for one step), from the states
        before the first step, which broadcast against a step (norse's: v_leak, 0
        and v_th when not given)."""
        constants = dict(tau_syn_inv=self.tau_syn_inv, tau_mem_inv=self.tau_mem_inv, tau_adapt_inv=self.tau_adapt_inv,
                         v_leak=self.v_leak, v_th=self.v_th, v_reset=self.v_reset, beta=self.beta)

        call = read_call(current, (("initial_membrane", initial_membrane, self.v_leak),
                                   ("initial_synaptic", initial_synaptic, 0.0),
                                   ("initial_threshold", initial_threshold, self.v_th)), constants, self.reading)
        current, (start_membrane, start_synaptic, start_threshold) = call.current, call.starts
        initial = (start_membrane, start_synaptic, start_threshold)
        tau_syn_inv, tau_mem_inv, tau_adapt_inv, v_leak, v_th, v_reset, beta = (
            call.parameter(value) for value in constants.values())
        # The rates as norse forms them: dt * tau_mem_inv, -dt * tau_syn_inv, dt * tau_adapt_inv, in float32.
        constants_flat = (self.dt * tau_mem_inv, -self.dt * tau_syn_inv, self.dt * tau_adapt_inv, v_leak, v_th,
                          v_reset, beta)
        settings = (self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
        results = run_neuron(_PASSES, current, constants_flat, initial, settings)
        spikes, membranes, synaptic, thresholds = (call.result(result) for result in results)
        return spikes, membranes, synaptic, thresholds


class LSNNCell(LSNN):
    """norse's `LSNNCell`: `LSNN` one step at a time, the step of any shape, `spk, v, i, b =
    cell(x, v, i, b)` with the states the step before returned (norse's defaults when None)."""

    reading = "step"
