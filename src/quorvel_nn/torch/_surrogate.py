"""Spikes with surrogate gradients: the Heaviside step of `excess = membrane - threshold`
forwards (a spike where excess > 0), a smooth function's derivative backwards in place of the
step's zero-almost-everywhere one. The two are snntorch's defaults, with its parameters."""

from __future__ import annotations

import math
from typing import Any, Callable, cast

import torch
from torch import Tensor

__all__ = ["atan", "fast_sigmoid"]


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
_apply_fast_sigmoid = cast(Callable[[Tensor, float], Tensor], _FastSigmoidSpike.apply)
_apply_atan = cast(Callable[[Tensor, float], Tensor], _ArctanSpike.apply)


def _positive(value: float, name: str) -> float:
    number = float(value)
    if not number > 0 or math.isinf(number):
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    return number


def fast_sigmoid(excess: Tensor, slope: float = 25.0) -> Tensor:
    """Spikes of `excess`; gradient 1 / (slope * |excess| + 1)**2 (snntorch's `surrogate.fast_sigmoid`)."""
    return _apply_fast_sigmoid(excess, _positive(slope, "slope"))


def atan(excess: Tensor, alpha: float = 2.0) -> Tensor:
    """Spikes of `excess`; gradient (alpha / 2) / (1 + (pi/2 * alpha * excess)**2) (snntorch's `surrogate.atan`)."""
    return _apply_atan(excess, _positive(alpha, "alpha"))
