"""Current-based leaky integrate-and-fire neurons with a reset, as snntorch's `Synaptic`: native
forward and backward passes over all steps at once, on time-major `[T, B, D]` currents."""

from __future__ import annotations

from typing import Any, Callable, Sequence, cast

from torch import Tensor

from quorvel_nn import _native
from quorvel_nn.numpy_lif import LifReset
from quorvel_nn.surrogates import SurrogateName
from quorvel_nn.surrogates import surrogate_parameter as parameter_of
from quorvel_nn.torch._kept_states import KeptStates, StepMode, refuse_untaken, snntorch_settings
from quorvel_nn.torch._layer_inputs import read_call, register_parameters, states_rule, summed_like
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, pass_threads, sequence_view, tensor_of, threads_setting,
)
from quorvel_nn.torch._neuron_routes import NeuronPasses, register_neuron, run_neuron

__all__ = ["Synaptic"]

# What the passes take besides the tensors: reset, surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[str, str, float, int]


def _native_parameters(parameters: Sequence[Tensor], reset: str) -> dict[str, object]:
    alpha, beta, threshold = parameters
    return {"alpha": numpy_view(alpha, "alpha"), "beta": numpy_view(beta, "beta"),
            "threshold": numpy_view(threshold, "threshold"), "reset": reset}


def _synaptic_forward(current: Tensor, parameters: Sequence[Tensor], initial: Sequence[Tensor | float],
                      settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
    """Synaptic currents, membranes and spikes `[T, B, D]` from the native forward pass."""
    alpha, beta, threshold = parameters
    results = _native.neuron_forward(
        "synaptic", numpy_view(current, "current").transpose(1, 0, 2),
        [initial_view(initial[0], "initial_synaptic"), initial_view(initial[1], "initial_membrane")],
        _native_parameters(parameters, settings[0]), True, pass_threads(settings[3]))
    synaptic, membranes, spikes = (tensor_of(result).transpose(0, 1) for result in results)
    return synaptic, membranes, spikes


def _synaptic_backward(grads: Sequence[Tensor | None], results: Sequence[Tensor], parameters: Sequence[Tensor],
                       initial: Sequence[Tensor | float],
                       settings: Settings) -> tuple[Tensor, Tensor, Tensor, Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]`, dL/dalpha, dL/dbeta, dL/dthreshold shaped as their parameters, and
    dL/d(each initial state) `[B, D]`, from one native pass; `grads` are dL/d(synaptic, membranes,
    spikes). The backward pass holds each step's reset constant, as snntorch's Synaptic does."""
    reset, surrogate, parameter, threads = settings
    alpha, beta, threshold = parameters
    grad_i, grad_m, grad_s = (sequence_view(grad, name) for grad, name in
                              zip(grads, ("grad_synaptic", "grad_membrane", "grad_spike")))
    synaptic, membranes, spikes = (numpy_view(tensor, name).transpose(1, 0, 2) for tensor, name in
                                   zip(results, ("synaptic", "membrane", "spike")))
    grad_current, grad_i0, grad_m0, grad_alpha, grad_beta, grad_threshold = _native.neuron_backward(
        "synaptic", [grad_i, grad_m, grad_s], [synaptic, membranes, spikes],
        [initial_view(initial[0], "initial_synaptic"), initial_view(initial[1], "initial_membrane")],
        _native_parameters(parameters, reset), surrogate, parameter, True, pass_threads(threads))
    return (tensor_of(grad_current).transpose(0, 1), summed_like(tensor_of(grad_alpha), alpha),
            summed_like(tensor_of(grad_beta), beta), summed_like(tensor_of(grad_threshold), threshold),
            tensor_of(grad_i0), tensor_of(grad_m0))


_PASSES = register_neuron(NeuronPasses("synaptic", results=3, parameters=3, states=2, forward=_synaptic_forward,
                                       backward=_synaptic_backward))


class Synaptic(KeptStates):
    """Current-based leaky integrate-and-fire neurons with a reset, on time-major `[T, B, *shape]`
    currents or one step.

    Each step, from the synaptic current i and membrane m before it: r = H(m - threshold) (the
    reset, held constant backwards), i = alpha*i + x, c = beta*m + i, then m = c - r*threshold
    (`reset="subtract"`), m = c - c*r (`"zero"`: the membrane only, as snntorch resets it) or m = c
    (`"none"`), and a spike where m - threshold > 0. These are snntorch's `Synaptic(alpha, beta,
    threshold, reset_mechanism=reset)` in its order of operations, so spikes, synaptic currents and
    membranes are bit for bit its float32 ones; alpha and beta are clamped to [0, 1] as it clamps
    them. Backwards, the spikes take the surrogate gradient `surrogate` (`quorvel_nn.surrogates`,
    snntorch's "atan" by default) of `surrogate_parameter` (its alpha or slope; the library's value
    when None: `alpha` here is the synaptic decay, as in snntorch).

    `alpha`, `beta` and `threshold` are numbers (shared by all neurons) or tensors that broadcast
    against a step ((D,) per neuron, (C, 1, 1) per channel); `learn_*`
    makes them parameters of the layer, and a tensor that requires grad is used as it is. Both
    passes run on `threads` native threads, torch's own count when None (the same bits for any).
    """

    def __init__(self, alpha: float | Tensor, beta: float | Tensor, threshold: float | Tensor = 1.0,
                 reset: LifReset = "subtract", surrogate: SurrogateName = "atan",
                 surrogate_parameter: float | None = None, slope: float | None = None, learn_alpha: bool = False,
                 learn_beta: bool = False,
                 learn_threshold: bool = False, threads: int | None = None, init_hidden: bool = False,
                 output: bool = False, reset_mechanism: LifReset | None = None,
                 spike_grad: Callable[[Tensor], Tensor] | None = None, surrogate_disable: bool = False,
                 reset_delay: bool = True, inhibition: bool = False, state_quant: Any = False,
                 graded_spikes_factor: float = 1.0, step_mode: StepMode = "auto") -> None:
        """snntorch's Synaptic arguments (`reset` or its `reset_mechanism`, `init_hidden`, `output`,
        `spike_grad`, `surrogate_disable`), or the surrogate gradient `surrogate` of
        `surrogate_parameter` (or `slope`, fast_sigmoid's, as Leaky takes it); `threads` for
        both passes; `step_mode`: "auto" (the reading rule below), "s" (every call one step) or "m" (every call a whole
        sequence `[T, B, *shape]`: with `init_hidden=True`, a Sequential of these layers runs over
        the sequence in one call per layer). The model: help(Synaptic)."""
        super().__init__()
        refuse_untaken("Synaptic", {"reset_delay": reset_delay, "inhibition": inhibition,
                                    "state_quant": state_quant, "graded_spikes_factor": graded_spikes_factor})
        self.keep_states(init_hidden, output, surrogate_disable, step_mode)
        chosen_reset, chosen_surrogate, self.surrogate_parameter = snntorch_settings(
            reset, reset_mechanism, surrogate, spike_grad, {"surrogate_parameter": surrogate_parameter,
                                                            "slope": slope},
            lambda: parameter_of(surrogate, slope=slope, generic=surrogate_parameter, convention="snntorch"))
        threads_setting(threads)
        self.reset, self.surrogate, self.threads = chosen_reset, chosen_surrogate, threads
        self.alpha: Tensor
        self.beta: Tensor
        self.threshold: Tensor
        register_parameters(self, (("alpha", alpha, learn_alpha), ("beta", beta, learn_beta),
                                   ("threshold", threshold, learn_threshold)))

    kept_state_names = ("syn", "mem")

    def init_synaptic(self) -> tuple[Tensor, Tensor]:
        """snntorch's: the synaptic current and membrane cleared (`reset_mem()`)."""
        return cast(tuple[Tensor, Tensor], self.reset_mem())

    @states_rule
    def forward(self, current: Tensor, initial_synaptic: Tensor | float | None = None,
                initial_membrane: Tensor | float | None = None) -> Any:
        """Spikes, synaptic currents and membranes, each shaped as `current`, from currents
        `[T, B, *shape]` (a whole sequence) or `[B, *shape]` (one step, as snntorch's
        `spk, syn, mem = lif(cur, syn, mem)`) and the initial currents and membranes (zeros when not
        given). A one-step call without them goes on from those the layer kept from its previous
        step, as snntorch's does (`reset_mem()` clears them); with `init_hidden=True` it returns the
        spikes alone (and the states with `output=True`)."""
        initial_synaptic, initial_membrane = self.states_for(current, (initial_synaptic, initial_membrane))
        call = read_call(current, (("initial_synaptic", initial_synaptic, 0.0), ("initial_membrane", initial_membrane, 0.0)),
                         {"alpha": self.alpha, "beta": self.beta, "threshold": self.threshold}, self.reading)
        current, (start_synaptic, start_membrane) = call.current, call.starts
        alpha, beta = call.parameter(self.alpha.clamp(0, 1)), call.parameter(self.beta.clamp(0, 1))
        threshold = call.parameter(self.threshold)
        settings = (self.reset, self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
        synaptic, membranes, spikes = run_neuron(_PASSES, current, (alpha, beta, threshold),
                                                 (start_synaptic, start_membrane), settings)
        spikes, synaptic, membranes = call.result(spikes), call.result(synaptic), call.result(membranes)
        return self.results(call.one_step, spikes, (synaptic, membranes), (spikes, synaptic, membranes))
