"""Leaky integrate-and-fire neurons with a reset, as snntorch's `Leaky`: native forward and
backward passes over all steps at once, on time-major `[T, B, D]` currents."""

from __future__ import annotations

from typing import Any, Callable, cast

import torch
from torch import Tensor, nn
from torch.autograd.function import once_differentiable

from quorvel_nn import _native
from quorvel_nn.numpy_lif import RESETS, LifReset
from quorvel_nn.surrogates import SurrogateName, surrogate_parameter
from quorvel_nn.torch._kept_states import KeptStates
from quorvel_nn.torch._layer_inputs import read_call, register_parameters, states_rule, summed_like
from quorvel_nn.torch._operators import LIBRARY, compiling, in_layout
from quorvel_nn.torch._native_views import (
    initial_view, numpy_view, optional_view, pass_threads, tensor_of, threads_setting,
)

__all__ = ["Leaky"]


# What the passes take besides the tensors: reset, surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[str, str, float, int]



def _leaky_forward(current: Tensor, beta: Tensor, threshold: Tensor, initial: Tensor | float,
                   settings: Settings) -> tuple[Tensor, Tensor]:
    """Spikes and membranes `[T, B, D]` from the native forward pass, outside any graph; `initial` a
    `[B, D]` tensor or one number for every neuron."""
    membranes, spikes = _native.lif_forward(
        numpy_view(current, "current").transpose(1, 0, 2), numpy_view(beta, "beta"),
        numpy_view(threshold, "threshold"), initial_view(initial, "initial"), settings[0], True, pass_threads(settings[3]))
    return tensor_of(spikes).transpose(0, 1), tensor_of(membranes).transpose(0, 1)


def _leaky_backward(grad_spike: Tensor | None, grad_membrane: Tensor | None, membrane: Tensor, spike: Tensor,
                    initial: Tensor | float, beta: Tensor, threshold: Tensor,
                    settings: Settings) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    """dL/dcurrent `[T, B, D]`, dL/dinitial `[B, D]` and the per-neuron sums dL/dbeta and
    dL/dthreshold `(D,)` from one native pass (the surrogate's derivative, the adjoint, the sums)."""
    reset, surrogate, parameter, threads = settings
    grad_m = optional_view(grad_membrane, "grad_membrane")
    grad_s = optional_view(grad_spike, "grad_spike")
    grad_current, grad_initial, grad_beta, grad_threshold = _native.lif_backward(
        None if grad_m is None else grad_m.transpose(1, 0, 2), None if grad_s is None else grad_s.transpose(1, 0, 2),
        numpy_view(membrane, "membrane").transpose(1, 0, 2), numpy_view(spike, "spike").transpose(1, 0, 2),
        initial_view(initial, "initial"), numpy_view(beta, "beta"), numpy_view(threshold, "threshold"), reset,
        surrogate, parameter, True, pass_threads(threads))
    return (tensor_of(grad_current).transpose(0, 1), tensor_of(grad_initial), summed_like(tensor_of(grad_beta), beta),
            summed_like(tensor_of(grad_threshold), threshold))


class _LeakyFunction(torch.autograd.Function):
    """Membranes and spikes of the neurons; the backward pass holds each step's reset constant
    (detached), as snntorch's Leaky does by default."""

    @staticmethod
    def forward(ctx: Any, current: Tensor, beta: Tensor, threshold: Tensor, initial: Tensor | float,
                settings: Settings) -> tuple[Tensor, Tensor]:
        spike, membrane = _leaky_forward(current, beta, threshold, initial, settings)
        if isinstance(initial, float):
            ctx.save_for_backward(membrane, spike, beta, threshold)
            ctx.initial = initial
        else:
            ctx.save_for_backward(membrane, spike, beta, threshold, initial)
        ctx.settings = settings
        # Gradients that are not used arrive as None, not as arrays of zeros.
        ctx.set_materialize_grads(False)
        return spike, membrane

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_spike: Tensor | None, grad_membrane: Tensor | None) -> tuple[Any, ...]:
        membrane, spike, beta, threshold, *given = ctx.saved_tensors
        initial = given[0] if given else ctx.initial
        grad_current, grad_initial, grad_beta, grad_threshold = _leaky_backward(
            grad_spike, grad_membrane, membrane, spike, initial, beta, threshold, ctx.settings)
        return grad_current, grad_beta, grad_threshold, grad_initial if given else None, None


_apply_leaky = cast(Callable[..., tuple[Tensor, Tensor]], _LeakyFunction.apply)


# The same passes as operators, for torch.compile (`_operators`). The initial state is a tensor, or
# None and one number for every neuron.
@torch.library.custom_op(f"{LIBRARY}::leaky", mutates_args=())
def _leaky_operator(current: Tensor, beta: Tensor, threshold: Tensor, initial: Tensor | None, initial_value: float,
                    reset: str, surrogate: str, surrogate_parameter: float, threads: int) -> tuple[Tensor, Tensor]:
    spikes, membranes = _leaky_forward(current, beta, threshold, initial_value if initial is None else initial,
                                       (reset, surrogate, surrogate_parameter, threads))
    return in_layout(spikes, current.new_empty(current.shape)), in_layout(membranes, current.new_empty(current.shape))


@_leaky_operator.register_fake
def _(current: Tensor, *_: object) -> tuple[Tensor, Tensor]:
    return current.new_empty(current.shape), current.new_empty(current.shape)


@torch.library.custom_op(f"{LIBRARY}::leaky_backward", mutates_args=())
def _leaky_backward_operator(grad_spike: Tensor | None, grad_membrane: Tensor | None, membrane: Tensor, spike: Tensor,
                             initial: Tensor | None, initial_value: float, beta: Tensor, threshold: Tensor, reset: str,
                             surrogate: str, surrogate_parameter: float,
                             threads: int) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    grad_current, grad_initial, grad_beta, grad_threshold = _leaky_backward(
        grad_spike, grad_membrane, membrane, spike, initial_value if initial is None else initial, beta, threshold,
        (reset, surrogate, surrogate_parameter, threads))
    like_current, like_initial, like_beta, like_threshold = _leaky_gradient_layouts(membrane, beta, threshold)
    return (in_layout(grad_current, like_current), in_layout(grad_initial, like_initial),
            in_layout(grad_beta, like_beta), in_layout(grad_threshold, like_threshold))


def _leaky_gradient_layouts(membrane: Tensor, beta: Tensor, threshold: Tensor) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    _, batch, features = membrane.shape
    return (membrane.new_empty(membrane.shape), membrane.new_empty(batch, features), beta.new_empty(beta.shape),
            threshold.new_empty(threshold.shape))


@_leaky_backward_operator.register_fake
def _(grad_spike: Tensor | None, grad_membrane: Tensor | None, membrane: Tensor, spike: Tensor, initial: Tensor | None,
      initial_value: float, beta: Tensor, threshold: Tensor, *_: object) -> tuple[Tensor, ...]:
    return _leaky_gradient_layouts(membrane, beta, threshold)


def _leaky_setup(ctx: Any, inputs: tuple[Any, ...], output: tuple[Tensor, Tensor]) -> None:
    current, beta, threshold, initial, initial_value, *settings = inputs
    ctx.save_for_backward(output[1], output[0], beta, threshold, initial)
    ctx.initial_value, ctx.settings = initial_value, settings


def _leaky_operator_backward(ctx: Any, grad_spike: Tensor | None, grad_membrane: Tensor | None) -> tuple[Any, ...]:
    membrane, spike, beta, threshold, initial = ctx.saved_tensors
    grad_current, grad_initial, grad_beta, grad_threshold = _leaky_backward_operator(
        grad_spike, grad_membrane, membrane, spike, initial, ctx.initial_value, beta, threshold, *ctx.settings)
    return (grad_current, grad_beta, grad_threshold, None if initial is None else grad_initial) + (None,) * 5


_leaky_operator.register_autograd(_leaky_operator_backward, setup_context=_leaky_setup)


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
    """

    def __init__(self, beta: float | Tensor, threshold: float | Tensor = 1.0, reset: LifReset = "subtract",
                 surrogate: SurrogateName = "atan", alpha: float | None = None, slope: float | None = None,
                 learn_beta: bool = False, learn_threshold: bool = False, threads: int | None = None,
                 init_hidden: bool = False, output: bool = False) -> None:
        """Neurons of decay `beta` and `threshold` (numbers, or tensors per neuron or channel), reset
        `reset`, surrogate gradient `surrogate` of `alpha` or `slope`; `learn_beta` and
        `learn_threshold` make them parameters; `threads` for both passes; `init_hidden` and
        `output` as in snntorch. The model: help(Leaky)."""
        super().__init__()
        self.keep_states(init_hidden, output)
        if reset not in RESETS:
            raise ValueError(f"reset must be one of {', '.join(map(repr, RESETS))}, got {reset!r}")
        self.surrogate_parameter = surrogate_parameter(surrogate, alpha, slope)
        self.reset = reset
        self.surrogate = surrogate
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
        call = read_call(current, (("initial", initial, 0.0),), {"beta": self.beta, "threshold": self.threshold})
        current, (start,) = call.current, call.starts
        beta, threshold = call.parameter(self.beta.clamp(0, 1)), call.parameter(self.threshold)
        settings = (self.reset, self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
        if compiling():
            initial_tensor = start if isinstance(start, Tensor) else None
            initial_value = start if isinstance(start, float) else 0.0
            spikes, membranes = _leaky_operator(current, beta, threshold, initial_tensor, initial_value, *settings)
        elif torch.is_grad_enabled() and (current.requires_grad or beta.requires_grad or threshold.requires_grad
                                        or (isinstance(start, Tensor) and start.requires_grad)):
            spikes, membranes = _apply_leaky(current, beta, threshold, start, settings)
        else:
            # Nothing to differentiate: the pass alone, without a node in the graph.
            spikes, membranes = _leaky_forward(current, beta, threshold, start, settings)
        spikes, membranes = call.result(spikes), call.result(membranes)
        return self.results(call.one_step, spikes, (membranes,), (spikes, membranes))
