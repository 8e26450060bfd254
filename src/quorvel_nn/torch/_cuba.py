"""Current-based neurons as norse computes them: `CubaLIF` (norse's `LIFCell` / `LIF`, NIR's CubaLIF)
and `CubaLI` (norse's `LICell` / `LI`, NIR's CubaLI, a readout without spikes), native forward and
backward passes over all steps, on time-major currents."""

from __future__ import annotations

from typing import Sequence

from torch import Tensor

from quorvel_nn import _native
from quorvel_nn.surrogates import SurrogateName
from quorvel_nn.torch._layer_inputs import Reading, read_call
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, pass_threads, sequence_view, tensor_of, threads_setting,
)
from quorvel_nn.torch._norse_constants import NorseNeuron
from quorvel_nn.torch._neuron_routes import NeuronPasses, register_neuron, run_neuron

__all__ = ["CubaLI", "CubaLICell", "CubaLIF", "CubaLIFCell"]

# What the passes take besides the tensors: fires, surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[bool, str, float, int]
# mem_rate, syn_rate, v_leak, v_th, v_reset: (D,) or 0-d float32 tensors.
CONSTANT_NAMES = ("mem_rate", "syn_rate", "v_leak", "v_th", "v_reset")



def _native_parameters(constants: Sequence[Tensor], fires: bool) -> dict[str, object]:
    """The native pass's arguments: the five constants by name, and whether the neurons fire."""
    return {"fires": fires, **{name: numpy_view(value, name) for value, name in zip(constants, CONSTANT_NAMES)}}


def _forward(current: Tensor, parameters: Sequence[Tensor], initial: Sequence[Tensor | float],
             settings: Settings) -> tuple[Tensor, ...]:
    """The forward's results `[T, B, D]`: charged membranes, spikes, membranes and synaptic currents
    (fires), or membranes and synaptic currents; `parameters` the five constants."""
    fires, _, _, threads = settings
    results = _native.neuron_forward(
        "cuba", numpy_view(current, "current").transpose(1, 0, 2),
        [initial_view(initial[0], "initial_membrane"), initial_view(initial[1], "initial_synaptic")],
        _native_parameters(parameters, fires), True, pass_threads(threads))
    return tuple(tensor_of(result).transpose(0, 1) for result in results)


def _backward(grads: Sequence[Tensor | None], results: Sequence[Tensor], parameters: Sequence[Tensor],
              initial: Sequence[Tensor | float], settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]`, dL/dinitial_membrane and dL/dinitial_synaptic `[B, D]` from
    dL/d(spikes, membranes, synaptic currents), with the charged membranes and spikes (fires); the
    reset held constant backwards. No loss reads the charged membranes."""
    fires, surrogate, parameter, threads = settings
    names = ("charged", "spike", "membrane", "synaptic") if fires else ("membrane", "synaptic")
    grad_current, grad_v0, grad_i0 = _native.neuron_backward(
        "cuba", [sequence_view(grad, "grad_" + name) for grad, name in zip(grads, names)],
        [sequence_view(result, name) for result, name in zip(results, names)], [],
        _native_parameters(parameters, fires), surrogate if fires else "given", parameter, True,
        pass_threads(threads))
    return tensor_of(grad_current).transpose(0, 1), tensor_of(grad_v0), tensor_of(grad_i0)


# norse's constants are buffers: the passes give no gradient for them.
_CUBA_LIF = register_neuron(NeuronPasses("cuba_lif", results=4, parameters=5, states=2, forward=_forward,
                                         backward=_backward, parameter_gradients=False))
_CUBA_LI = register_neuron(NeuronPasses("cuba_li", results=2, parameters=5, states=2, forward=_forward,
                                        backward=_backward, parameter_gradients=False))


class _CurrentBased(NorseNeuron):
    """The constants and the forward of `CubaLIF` (fires) and `CubaLI`."""

    fires: bool
    # norse's class split: the module runs a whole sequence `[T, *shape]`, the cell one step `[*shape]`.
    reading: Reading = "sequence"

    def __init__(self, tau_syn_inv: float | Tensor, tau_mem_inv: float | Tensor, v_leak: float | Tensor,
                 v_th: float | Tensor, v_reset: float | Tensor, dt: float, surrogate: SurrogateName,
                 surrogate_parameter: float | None, threads: int | None) -> None:
        self.tau_syn_inv: Tensor
        self.tau_mem_inv: Tensor
        self.v_leak: Tensor
        self.v_th: Tensor
        self.v_reset: Tensor
        super().__init__(dict(tau_syn_inv=tau_syn_inv, tau_mem_inv=tau_mem_inv, v_leak=v_leak, v_th=v_th,
                              v_reset=v_reset), dt, surrogate, surrogate_parameter, threads)

    def run(self, current: Tensor, initial_membrane: Tensor | float | None,
            initial_synaptic: Tensor | float | None) -> tuple[Tensor, ...]:
        constants = dict(tau_syn_inv=self.tau_syn_inv, tau_mem_inv=self.tau_mem_inv, v_leak=self.v_leak,
                         v_th=self.v_th, v_reset=self.v_reset)
        call = read_call(current, (("initial_membrane", initial_membrane, self.v_leak),
                                   ("initial_synaptic", initial_synaptic, 0.0)), constants, self.reading)
        current, (start_membrane, start_synaptic) = call.current, call.starts
        # The rates as norse forms them from its parameters: dt * tau_mem_inv and -dt * tau_syn_inv, in float32.
        tau_syn_inv, tau_mem_inv, v_leak, v_th, v_reset = (call.parameter(value) for value in constants.values())
        constants_flat = (self.dt * tau_mem_inv, -self.dt * tau_syn_inv, v_leak, v_th, v_reset)
        settings = (self.fires, self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
        results = run_neuron(_CUBA_LIF if self.fires else _CUBA_LI, current, constants_flat,
                             (start_membrane, start_synaptic), settings)
        return tuple(call.result(result) for result in results)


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
        _, spikes, membranes, synaptic = self.run(current, initial_membrane, initial_synaptic)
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
        membranes, synaptic = self.run(current, initial_membrane, initial_synaptic)
        return membranes, synaptic


class CubaLICell(CubaLI):
    """norse's `LICell`: `CubaLI` one step at a time, the step of any shape."""

    reading = "step"
