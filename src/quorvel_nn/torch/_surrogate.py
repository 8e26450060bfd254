"""Spikes with surrogate gradients: the Heaviside step of `excess = membrane - threshold`
forwards (a spike where excess > 0), a smooth function's derivative backwards in place of the
step's zero-almost-everywhere one, in torch: the surrogates of `quorvel_nn.surrogates`, with
their libraries' parameters and defaults (the neuron layers with a reset apply the same ones in
their native backward passes)."""

from __future__ import annotations

import math
from typing import Any, Callable, cast

import torch
from torch import Tensor

from quorvel_nn.surrogates import SURROGATES, SurrogateName, surrogate_value

__all__ = ["atan", "fast_sigmoid", "sigmoid", "spike"]


# Each surrogate's derivative times the upstream gradient, written in its library's order of operations.
def _fast_sigmoid_gradient(grad_spikes: Tensor, excess: Tensor, slope: float) -> Tensor:
    return grad_spikes / (slope * excess.abs() + 1.0) ** 2


def _arctan_gradient(grad_spikes: Tensor, excess: Tensor, alpha: float) -> Tensor:
    return alpha / 2 / (1 + (math.pi / 2 * alpha * excess).pow(2)) * grad_spikes


def _sigmoid_gradient(grad_spikes: Tensor, excess: Tensor, alpha: float) -> Tensor:
    # spikingjelly's surrogate.Sigmoid.
    sgax = (excess * alpha).sigmoid()
    return grad_spikes * (1.0 - sgax) * sgax * alpha


def _spike_function(gradient: Callable[[Tensor, Tensor, float], Tensor]) -> type[torch.autograd.Function]:
    """The step forwards, `gradient(grad_spikes, excess, parameter)` backwards. (Static methods, not
    class methods of one base: torch.compile traces only the former.)"""

    class SurrogateSpike(torch.autograd.Function):
        @staticmethod
        def forward(ctx: Any, excess: Tensor, parameter: float) -> Tensor:
            ctx.save_for_backward(excess)
            ctx.parameter = parameter
            return (excess > 0).to(excess.dtype)

        @staticmethod
        def backward(ctx: Any, grad_spikes: Tensor) -> tuple[Tensor, None]:
            (excess,) = ctx.saved_tensors
            return gradient(grad_spikes, excess, ctx.parameter), None

    return SurrogateSpike


# `Function.apply` is untyped in some torch releases and typed in others; taken
# through typed names, the calls type-check the same against both.
_SPIKES: dict[str, Callable[[Tensor, float], Tensor]] = {
    "fast_sigmoid": cast(Callable[[Tensor, float], Tensor], _spike_function(_fast_sigmoid_gradient).apply),
    "atan": cast(Callable[[Tensor, float], Tensor], _spike_function(_arctan_gradient).apply),
    "sigmoid": cast(Callable[[Tensor, float], Tensor], _spike_function(_sigmoid_gradient).apply),
}
assert set(_SPIKES) == set(SURROGATES)


def spike(excess: Tensor, surrogate: SurrogateName, parameter: float | None = None) -> Tensor:
    """Spikes of `excess` with the gradient of `surrogate` of `parameter` (its alpha or slope; the
    library's default when None)."""
    return _SPIKES[surrogate](excess, surrogate_value(surrogate, parameter))


def fast_sigmoid(excess: Tensor, slope: float = SURROGATES["fast_sigmoid"].default) -> Tensor:
    """Spikes of `excess`; gradient 1 / (slope * |excess| + 1)**2 (snntorch's `surrogate.fast_sigmoid`)."""
    return spike(excess, "fast_sigmoid", slope)


def atan(excess: Tensor, alpha: float = SURROGATES["atan"].default) -> Tensor:
    """Spikes of `excess`; gradient (alpha / 2) / (1 + (pi/2 * alpha * excess)**2) (snntorch's `surrogate.atan`)."""
    return spike(excess, "atan", alpha)


def sigmoid(excess: Tensor, alpha: float = SURROGATES["sigmoid"].default) -> Tensor:
    """Spikes of `excess`; gradient alpha * sigmoid(alpha * excess) * (1 - sigmoid(alpha * excess))
    (spikingjelly's `surrogate.Sigmoid`)."""
    return spike(excess, "sigmoid", alpha)
