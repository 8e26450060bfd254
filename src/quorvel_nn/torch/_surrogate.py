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


class _SurrogateSpike(torch.autograd.Function):
    """The step forwards; `gradient(grad_spikes, excess, parameter)` backwards, written in
    snntorch's order of operations."""

    @staticmethod
    def gradient(grad_spikes: Tensor, excess: Tensor, parameter: float) -> Tensor:
        raise NotImplementedError

    @classmethod
    def forward(cls, ctx: Any, excess: Tensor, parameter: float) -> Tensor:
        ctx.save_for_backward(excess)
        ctx.parameter = parameter
        return (excess > 0).to(excess.dtype)

    @classmethod
    def backward(cls, ctx: Any, grad_spikes: Tensor) -> tuple[Tensor, None]:
        (excess,) = ctx.saved_tensors
        return cls.gradient(grad_spikes, excess, ctx.parameter), None


class _FastSigmoidSpike(_SurrogateSpike):
    @staticmethod
    def gradient(grad_spikes: Tensor, excess: Tensor, slope: float) -> Tensor:
        return grad_spikes / (slope * excess.abs() + 1.0) ** 2


class _ArctanSpike(_SurrogateSpike):
    @staticmethod
    def gradient(grad_spikes: Tensor, excess: Tensor, alpha: float) -> Tensor:
        return alpha / 2 / (1 + (math.pi / 2 * alpha * excess).pow(2)) * grad_spikes


class _SigmoidSpike(_SurrogateSpike):
    @staticmethod
    def gradient(grad_spikes: Tensor, excess: Tensor, alpha: float) -> Tensor:
        # spikingjelly's surrogate.Sigmoid, in its order of operations.
        sgax = (excess * alpha).sigmoid()
        return grad_spikes * (1.0 - sgax) * sgax * alpha


# `Function.apply` is untyped in some torch releases and typed in others; taken
# through typed names, the calls type-check the same against both.
_SPIKES: dict[str, Callable[[Tensor, float], Tensor]] = {
    "fast_sigmoid": cast(Callable[[Tensor, float], Tensor], _FastSigmoidSpike.apply),
    "atan": cast(Callable[[Tensor, float], Tensor], _ArctanSpike.apply),
    "sigmoid": cast(Callable[[Tensor, float], Tensor], _SigmoidSpike.apply),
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
