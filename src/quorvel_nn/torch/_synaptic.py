"""Current-based leaky integrate-and-fire neurons with a reset, as snntorch's `Synaptic`: native
forward and backward passes over all steps at once, on time-major `[T, B, D]` currents."""

from __future__ import annotations

from typing import Any, Callable, cast

import torch
from torch import Tensor, nn
from torch.autograd.function import once_differentiable

from quorvel_nn import _native
from quorvel_nn.numpy_lif import RESETS, LifReset
from quorvel_nn.surrogates import SurrogateName, surrogate_value
from quorvel_nn.torch._kept_states import KeptStates
from quorvel_nn.torch._layer_inputs import read_call, register_parameters, states_rule, summed_like
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, pass_threads, sequence_view, tensor_of, threads_setting,
)
from quorvel_nn.torch._operators import LIBRARY, compiling, in_layout

__all__ = ["Synaptic"]

# What the passes take besides the tensors: reset, surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[str, str, float, int]
# The states before the first step: each a [B, D] tensor or one number.
Initial = tuple["Tensor | float", "Tensor | float"]




def _synaptic_forward(current: Tensor, alpha: Tensor, beta: Tensor, threshold: Tensor, initial: Initial,
                      settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
    """Synaptic currents, membranes and spikes `[T, B, D]` from the native forward pass, outside any graph."""
    results = _native.synaptic_forward(
        numpy_view(current, "current").transpose(1, 0, 2), numpy_view(alpha, "alpha"), numpy_view(beta, "beta"),
        numpy_view(threshold, "threshold"), initial_view(initial[0], "initial_synaptic"),
        initial_view(initial[1], "initial_membrane"), settings[0], True, pass_threads(settings[3]))
    synaptic, membranes, spikes = (tensor_of(result).transpose(0, 1) for result in results)
    return synaptic, membranes, spikes


def _synaptic_backward(grads: tuple[Tensor | None, Tensor | None, Tensor | None], saved: tuple[Tensor, Tensor, Tensor],
                       initial: Initial, alpha: Tensor, beta: Tensor, threshold: Tensor,
                       settings: Settings) -> tuple[Tensor, Tensor, Tensor, Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]`, dL/d(each initial state) `[B, D]`, and dL/dalpha, dL/dbeta, dL/dthreshold
    shaped as their parameters, from one native pass; `grads` are dL/d(synaptic, membranes, spikes)."""
    reset, surrogate, parameter, threads = settings
    grad_i, grad_m, grad_s = (sequence_view(grad, name) for grad, name in
                              zip(grads, ("grad_synaptic", "grad_membrane", "grad_spike")))
    synaptic, membranes, spikes = (numpy_view(tensor, name).transpose(1, 0, 2) for tensor, name in
                                   zip(saved, ("synaptic", "membrane", "spike")))
    grad_current, grad_i0, grad_m0, grad_alpha, grad_beta, grad_threshold = _native.synaptic_backward(
        grad_i, grad_m, grad_s, synaptic, membranes, spikes, initial_view(initial[0], "initial_synaptic"),
        initial_view(initial[1], "initial_membrane"), numpy_view(alpha, "alpha"), numpy_view(beta, "beta"),
        numpy_view(threshold, "threshold"), reset, surrogate, parameter, True, pass_threads(threads))
    return (tensor_of(grad_current).transpose(0, 1), tensor_of(grad_i0), tensor_of(grad_m0),
            summed_like(tensor_of(grad_alpha), alpha), summed_like(tensor_of(grad_beta), beta),
            summed_like(tensor_of(grad_threshold), threshold))


class _SynapticFunction(torch.autograd.Function):
    """The three results of the neurons; the backward pass holds each step's reset constant, as
    snntorch's Synaptic does."""

    @staticmethod
    def forward(ctx: Any, current: Tensor, alpha: Tensor, beta: Tensor, threshold: Tensor,
                initial_synaptic: Tensor | float, initial_membrane: Tensor | float,
                settings: Settings) -> tuple[Tensor, Tensor, Tensor]:
        initial = (initial_synaptic, initial_membrane)
        results = _synaptic_forward(current, alpha, beta, threshold, initial, settings)
        tensors = [value for value in initial if isinstance(value, Tensor)]
        ctx.save_for_backward(*results, alpha, beta, threshold, *tensors)
        ctx.numbers = tuple(None if isinstance(value, Tensor) else value for value in initial)
        ctx.settings = settings
        ctx.set_materialize_grads(False)
        return results

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_synaptic: Tensor | None, grad_membrane: Tensor | None,
                 grad_spike: Tensor | None) -> tuple[Any, ...]:
        synaptic, membranes, spikes, alpha, beta, threshold, *tensors = ctx.saved_tensors
        given = iter(tensors)
        initial = tuple(next(given) if number is None else number for number in ctx.numbers)
        grad_current, grad_i0, grad_m0, grad_alpha, grad_beta, grad_threshold = _synaptic_backward(
            (grad_synaptic, grad_membrane, grad_spike), (synaptic, membranes, spikes), initial, alpha, beta, threshold,
            ctx.settings)
        return (grad_current, grad_alpha, grad_beta, grad_threshold,
                grad_i0 if ctx.numbers[0] is None else None, grad_m0 if ctx.numbers[1] is None else None, None)


_apply_synaptic = cast(Callable[..., tuple[Tensor, Tensor, Tensor]], _SynapticFunction.apply)


# The same passes as operators, for torch.compile (`_operators`). Each initial state is a tensor, or
# None and one number for every neuron.
@torch.library.custom_op(f"{LIBRARY}::synaptic", mutates_args=())
def _synaptic_operator(current: Tensor, alpha: Tensor, beta: Tensor, threshold: Tensor,
                       initial_synaptic: Tensor | None, initial_membrane: Tensor | None, synaptic_value: float,
                       membrane_value: float, reset: str, surrogate: str, surrogate_parameter: float,
                       threads: int) -> tuple[Tensor, Tensor, Tensor]:
    initial = (synaptic_value if initial_synaptic is None else initial_synaptic,
               membrane_value if initial_membrane is None else initial_membrane)
    synaptic, membranes, spikes = _synaptic_forward(current, alpha, beta, threshold, initial,
                                                    (reset, surrogate, surrogate_parameter, threads))
    like = current.new_empty(current.shape)
    return in_layout(synaptic, like), in_layout(membranes, like), in_layout(spikes, like)


@_synaptic_operator.register_fake
def _(current: Tensor, *_: object) -> tuple[Tensor, Tensor, Tensor]:
    return current.new_empty(current.shape), current.new_empty(current.shape), current.new_empty(current.shape)


@torch.library.custom_op(f"{LIBRARY}::synaptic_backward", mutates_args=())
def _synaptic_backward_operator(grad_synaptic: Tensor | None, grad_membrane: Tensor | None, grad_spike: Tensor | None,
                                synaptic: Tensor, membranes: Tensor, spikes: Tensor, initial_synaptic: Tensor | None,
                                initial_membrane: Tensor | None, synaptic_value: float, membrane_value: float,
                                alpha: Tensor, beta: Tensor, threshold: Tensor, reset: str, surrogate: str,
                                surrogate_parameter: float,
                                threads: int) -> tuple[Tensor, Tensor, Tensor, Tensor, Tensor, Tensor]:
    initial = (synaptic_value if initial_synaptic is None else initial_synaptic,
               membrane_value if initial_membrane is None else initial_membrane)
    grads = _synaptic_backward((grad_synaptic, grad_membrane, grad_spike), (synaptic, membranes, spikes), initial,
                               alpha, beta, threshold, (reset, surrogate, surrogate_parameter, threads))
    layouts = _gradient_layouts(membranes, alpha, beta, threshold)
    return (in_layout(grads[0], layouts[0]), in_layout(grads[1], layouts[1]), in_layout(grads[2], layouts[2]),
            in_layout(grads[3], layouts[3]), in_layout(grads[4], layouts[4]), in_layout(grads[5], layouts[5]))


def _gradient_layouts(membranes: Tensor, alpha: Tensor, beta: Tensor,
                      threshold: Tensor) -> tuple[Tensor, Tensor, Tensor, Tensor, Tensor, Tensor]:
    rows = membranes.shape[1:]
    return (membranes.new_empty(membranes.shape), membranes.new_empty(rows), membranes.new_empty(rows),
            alpha.new_empty(alpha.shape), beta.new_empty(beta.shape), threshold.new_empty(threshold.shape))


@_synaptic_backward_operator.register_fake
def _(grad_synaptic: Tensor | None, grad_membrane: Tensor | None, grad_spike: Tensor | None, synaptic: Tensor,
      membranes: Tensor, spikes: Tensor, initial_synaptic: Tensor | None, initial_membrane: Tensor | None,
      synaptic_value: float, membrane_value: float, alpha: Tensor, beta: Tensor, threshold: Tensor,
      *_: object) -> tuple[Tensor, ...]:
    return _gradient_layouts(membranes, alpha, beta, threshold)


def _synaptic_setup(ctx: Any, inputs: tuple[Any, ...], output: tuple[Tensor, Tensor, Tensor]) -> None:
    _, alpha, beta, threshold, initial_synaptic, initial_membrane, synaptic_value, membrane_value, *settings = inputs
    ctx.save_for_backward(*output, initial_synaptic, initial_membrane, alpha, beta, threshold)
    ctx.values, ctx.settings = (synaptic_value, membrane_value), settings


def _synaptic_operator_backward(ctx: Any, grad_synaptic: Tensor | None, grad_membrane: Tensor | None,
                                grad_spike: Tensor | None) -> tuple[Any, ...]:
    synaptic, membranes, spikes, initial_synaptic, initial_membrane, alpha, beta, threshold = ctx.saved_tensors
    grad_current, grad_i0, grad_m0, grad_alpha, grad_beta, grad_threshold = _synaptic_backward_operator(
        grad_synaptic, grad_membrane, grad_spike, synaptic, membranes, spikes, initial_synaptic, initial_membrane,
        *ctx.values, alpha, beta, threshold, *ctx.settings)
    return (grad_current, grad_alpha, grad_beta, grad_threshold, None if initial_synaptic is None else grad_i0,
            None if initial_membrane is None else grad_m0) + (None,) * 6


_synaptic_operator.register_autograd(_synaptic_operator_backward, setup_context=_synaptic_setup)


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
                 surrogate_parameter: float | None = None, learn_alpha: bool = False, learn_beta: bool = False,
                 learn_threshold: bool = False, threads: int | None = None, init_hidden: bool = False,
                 output: bool = False) -> None:
        """snntorch's Synaptic arguments (`reset` for its reset_mechanism, `init_hidden`, `output`), the
        surrogate gradient `surrogate` of `surrogate_parameter`, `threads` for both passes. The model:
        help(Synaptic)."""
        super().__init__()
        self.keep_states(init_hidden, output)
        if reset not in RESETS:
            raise ValueError(f"reset must be one of {', '.join(map(repr, RESETS))}, got {reset!r}")
        self.surrogate_parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
        threads_setting(threads)
        self.reset, self.surrogate, self.threads = reset, surrogate, threads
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
                         {"alpha": self.alpha, "beta": self.beta, "threshold": self.threshold})
        current, (start_synaptic, start_membrane) = call.current, call.starts
        alpha, beta = call.parameter(self.alpha.clamp(0, 1)), call.parameter(self.beta.clamp(0, 1))
        threshold = call.parameter(self.threshold)
        settings = (self.reset, self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
        if compiling():
            tensors = [value if isinstance(value, Tensor) else None for value in (start_synaptic, start_membrane)]
            numbers = [value if isinstance(value, float) else 0.0 for value in (start_synaptic, start_membrane)]
            synaptic, membranes, spikes = _synaptic_operator(current, alpha, beta, threshold, *tensors, *numbers,
                                                             *settings)
        elif torch.is_grad_enabled() and any(isinstance(value, Tensor) and value.requires_grad for value in
                                             (current, alpha, beta, threshold, start_synaptic, start_membrane)):
            synaptic, membranes, spikes = _apply_synaptic(current, alpha, beta, threshold, start_synaptic,
                                                          start_membrane, settings)
        else:
            # Nothing to differentiate: the pass alone, without a node in the graph.
            synaptic, membranes, spikes = _synaptic_forward(current, alpha, beta, threshold,
                                                            (start_synaptic, start_membrane), settings)
        spikes, synaptic, membranes = call.result(spikes), call.result(synaptic), call.result(membranes)
        return self.results(call.one_step, spikes, (synaptic, membranes), (spikes, synaptic, membranes))
