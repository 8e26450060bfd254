"""Leaky integrate-and-fire neurons with a reset, as snntorch's `Leaky`: native forward and
backward passes over all steps at once, on time-major `[T, B, D]` currents. snntorch's immediate
reset (`reset_delay=False`, which its NIR import sets) is its step written in its own torch
operations (`_immediate_reset_steps`): its bits and its autograd's gradients, at its speed."""

from __future__ import annotations

from typing import Any, Callable, Sequence, cast

import torch
from torch import Tensor

from quorvel_nn import _native
from quorvel_nn.numpy_lif import LifReset
from quorvel_nn.surrogates import SurrogateName
from quorvel_nn.surrogates import surrogate_parameter as parameter_of
from quorvel_nn.torch._kept_states import KeptStates, StepMode, refuse_untaken, snntorch_settings
from quorvel_nn.torch._layer_inputs import read_call, register_parameters, states_rule, summed_like
from quorvel_nn.torch._neuron_routes import NeuronPasses, register_neuron, run_neuron
from quorvel_nn.torch._surrogate import spike
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, optional_view, pass_threads, tensor_of, threads_setting,
)

__all__ = ["Leaky"]


# What the passes take besides the tensors: reset, surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[str, str, float, int]


def _leaky_forward(current: Tensor, parameters: Sequence[Tensor], initial: Sequence[Tensor | float],
                   settings: Settings) -> tuple[Tensor, Tensor]:
    """Spikes and membranes `[T, B, D]` from the native forward pass; `initial` a `[B, D]` tensor or
    one number for every neuron."""
    beta, threshold = parameters
    membranes, spikes = _native.neuron_forward(
        "leaky", numpy_view(current, "current").transpose(1, 0, 2), [initial_view(initial[0], "initial")],
        {"decay": numpy_view(beta, "beta"), "threshold": numpy_view(threshold, "threshold"), "reset": settings[0]},
        True, pass_threads(settings[3]))
    return tensor_of(spikes).transpose(0, 1), tensor_of(membranes).transpose(0, 1)


def _leaky_backward(grads: Sequence[Tensor | None], results: Sequence[Tensor], parameters: Sequence[Tensor],
                    initial: Sequence[Tensor | float], settings: Settings) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]`, the per-neuron sums dL/dbeta and dL/dthreshold shaped as their
    parameters, and dL/dinitial `[B, D]`, from one native pass (the surrogate's derivative, the
    adjoint, the sums); the backward pass holds each step's reset constant, as snntorch's Leaky
    does by default."""
    reset, surrogate, parameter, threads = settings
    grad_spike, grad_membrane = grads
    spike, membrane = results
    beta, threshold = parameters
    grad_m = optional_view(grad_membrane, "grad_membrane")
    grad_s = optional_view(grad_spike, "grad_spike")
    grad_current, grad_initial, grad_beta, grad_threshold = _native.neuron_backward(
        "leaky", [None if grad_m is None else grad_m.transpose(1, 0, 2),
                  None if grad_s is None else grad_s.transpose(1, 0, 2)],
        [numpy_view(membrane, "membrane").transpose(1, 0, 2), numpy_view(spike, "spike").transpose(1, 0, 2)],
        [initial_view(initial[0], "initial")],
        {"decay": numpy_view(beta, "beta"), "threshold": numpy_view(threshold, "threshold"), "reset": reset},
        surrogate, parameter, True, pass_threads(threads))
    return (tensor_of(grad_current).transpose(0, 1), summed_like(tensor_of(grad_beta), beta),
            summed_like(tensor_of(grad_threshold), threshold), tensor_of(grad_initial))


_PASSES = register_neuron(NeuronPasses("leaky", results=2, parameters=2, states=1, forward=_leaky_forward,
                                       backward=_leaky_backward))


def _immediate_reset_steps(current: Tensor, mem: Tensor, beta: Tensor, threshold: Tensor, reset: str,
                           surrogate: str, parameter: float) -> tuple[Tensor, Tensor]:
    """Spikes and membranes `[T, B, D]` of snntorch's `Leaky(reset_delay=False)` step by step, in its
    order of operations: the step of `Leaky` (its reset r from the membrane before, held constant
    backwards), a spike s where m > threshold, then at once m - (s - r)*threshold (`"subtract"`) or
    m - (s - r)*m (`"zero"`), differentiated through s as snntorch does."""
    all_spikes, all_membranes = [], []
    for step in current:
        fired = (mem - threshold > 0).to(mem.dtype)
        if reset == "subtract":
            mem = beta * mem + step - fired * threshold
        elif reset == "zero":
            mem = beta * ((1 - fired) * mem) + step
        else:
            mem = beta * mem + step
        spikes = spike(mem - threshold, cast(SurrogateName, surrogate), parameter)
        if reset == "subtract":
            mem = mem - (spikes - fired) * threshold
        elif reset == "zero":
            mem = mem - (spikes - fired) * mem
        all_spikes.append(spikes)
        all_membranes.append(mem)
    return torch.stack(all_spikes), torch.stack(all_membranes)


class Leaky(KeptStates):
    """Leaky integrate-and-fire neurons with a reset, on time-major `[T, B, *shape]` currents or one step.

    Each step, from the membrane m before it: r = H(m - threshold) (the reset, held constant
    backwards), then m = beta*m + x - r*threshold (`reset="subtract"`), m = beta*((1 - r)*m) + x
    (`"zero"`) or m = beta*m + x (`"none"`), and a spike where m - threshold > 0. These are
    snntorch's `Leaky(beta, threshold, reset_mechanism=reset)` in its order of operations, so
    membranes and spikes are bit for bit its float32 ones; beta is clamped to [0, 1] as it
    clamps it. Backwards, the spikes take the surrogate gradient `surrogate`
    (`quorvel_nn.surrogates`): "atan" (snntorch's default) or "sigmoid" with `alpha`, or
    "fast_sigmoid" with `slope`; each defaults to its library's value.

    `beta` and `threshold` are numbers (shared by all neurons) or tensors that broadcast against
    a step as in snntorch ((D,) per neuron, (C, 1, 1) per channel); `learn_beta` and `learn_threshold` make them parameters. Both passes run on
    `threads` native threads, torch's own count (`torch.get_num_threads()`) when None; the
    results are the same bits for any number.

    `reset_delay=False` is snntorch's immediate reset: after a spike the membrane is reset within the
    same step (the next step's reset r then rarely fires again), and the reset is differentiated
    through the spike, as in snntorch; computed in torch operations as snntorch computes it.
    """

    def __init__(self, beta: float | Tensor, threshold: float | Tensor = 1.0, reset: LifReset = "subtract",
                 surrogate: SurrogateName = "atan", alpha: float | None = None, slope: float | None = None,
                 surrogate_parameter: float | None = None,
                 learn_beta: bool = False, learn_threshold: bool = False, threads: int | None = None,
                 init_hidden: bool = False, output: bool = False, reset_mechanism: LifReset | None = None,
                 spike_grad: Callable[[Tensor], Tensor] | None = None, surrogate_disable: bool = False,
                 reset_delay: bool = True, inhibition: bool = False, state_quant: Any = False,
                 graded_spikes_factor: float = 1.0, step_mode: StepMode = "auto") -> None:
        """Neurons of decay `beta` and `threshold` (numbers, or tensors per neuron or channel), reset
        `reset`, surrogate gradient `surrogate` of `alpha` or `slope` (or `surrogate_parameter`, as
        every snntorch-style layer takes it); `learn_beta` and
        `learn_threshold` make them parameters; `threads` for both passes; `init_hidden`, `output`,
        `reset_mechanism` (the same as `reset`), `spike_grad` (one of snntorch's surrogate
        objects, in place of `surrogate`), `surrogate_disable` (spikes without a gradient) and
        `reset_delay` as in snntorch; `step_mode`: "auto" (the reading rule below), "s" (every call one step) or "m" (every call a whole
        sequence `[T, B, *shape]`: with `init_hidden=True`, a Sequential of these layers runs over
        the sequence in one call per layer). The model: help(Leaky)."""
        super().__init__()
        refuse_untaken("Leaky", {"inhibition": inhibition, "state_quant": state_quant,
                                 "graded_spikes_factor": graded_spikes_factor})
        if not isinstance(reset_delay, bool):
            raise TypeError(f"reset_delay must be True (the reset at the next step) or False (at once, within the "
                            f"step that fired), got {reset_delay!r}")
        self.reset_delay = reset_delay
        self.keep_states(init_hidden, output, surrogate_disable, step_mode)
        self.reset, self.surrogate, self.surrogate_parameter = snntorch_settings(
            reset, reset_mechanism, surrogate, spike_grad,
            {"alpha": alpha, "slope": slope, "surrogate_parameter": surrogate_parameter},
            lambda: parameter_of(surrogate, alpha, slope, surrogate_parameter, "snntorch"))
        threads_setting(threads)
        self.threads = threads
        self.beta: Tensor
        self.threshold: Tensor
        register_parameters(self, (("beta", beta, learn_beta), ("threshold", threshold, learn_threshold)))

    kept_state_names = ("mem",)

    def init_leaky(self) -> Tensor:
        """snntorch's: the membrane cleared (`reset_mem()`); empty before the first step, which a
        one-step call reads as zeros of its shape."""
        return cast(Tensor, self.reset_mem())

    @states_rule
    def forward(self, current: Tensor, initial: Tensor | float | None = None) -> Any:
        """Spikes and membranes, each shaped as `current`, from currents `[T, B, *shape]` (a whole
        sequence) or `[B, *shape]` (one step, as snntorch's `spk, mem = lif(cur, mem)`, bit for bit its
        step) and the initial membranes (zeros when not given); the whole sequence in one call is the
        fast way (README). A one-step call without a membrane goes on from the one the layer kept
        from its previous step, as snntorch's does (`lif.mem`; `reset_mem()` clears it); with
        `init_hidden=True` it returns the spikes alone (and the membrane with `output=True`)."""
        (initial,) = self.states_for(current, (initial,))
        call = read_call(current, (("initial", initial, 0.0),), {"beta": self.beta, "threshold": self.threshold},
                         self.reading)
        current, (start,) = call.current, call.starts
        beta, threshold = call.parameter(self.beta.clamp(0, 1)), call.parameter(self.threshold)
        if self.reset_delay:
            settings = (self.reset, self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
            spikes, membranes = run_neuron(_PASSES, current, (beta, threshold), (start,), settings)
        else:
            start = start if isinstance(start, Tensor) else current.new_full(current.shape[1:], start)
            spikes, membranes = _immediate_reset_steps(current, start, beta, threshold, self.reset, self.surrogate,
                                                       self.surrogate_parameter)
        spikes, membranes = call.result(spikes), call.result(membranes)
        return self.results(call.one_step, spikes, (membranes,), (spikes, membranes))
