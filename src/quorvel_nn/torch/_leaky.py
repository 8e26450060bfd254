"""Leaky integrate-and-fire neurons with a reset, as snntorch's `Leaky`: native forward and
backward passes over all steps at once, on time-major `[T, B, D]` currents."""

from __future__ import annotations

from typing import Any, Callable, cast

import torch
from torch import Tensor, nn
from torch.autograd.function import once_differentiable

from quorvel_nn import _native
from quorvel_nn.numpy_lif import RESETS
from quorvel_nn.torch._autograd import _numpy_view
from quorvel_nn.torch._surrogate import _positive

__all__ = ["Leaky"]

SURROGATES = ("atan", "fast_sigmoid")


def _per_neuron(gradient: Tensor, like: Tensor) -> Tensor:
    """A per-neuron (D,) gradient summed to the shape of the parameter it belongs to."""
    return gradient.sum().reshape(like.shape) if like.dim() == 0 else gradient.reshape(like.shape)


class _LeakyFunction(torch.autograd.Function):
    """Membranes and spikes of the neurons; the backward pass holds each step's reset constant
    (detached), as snntorch's Leaky does by default."""

    @staticmethod
    def forward(ctx: Any, current: Tensor, beta: Tensor, threshold: Tensor, initial: Tensor, reset: str,
                surrogate: str, parameter: float) -> tuple[Tensor, Tensor]:
        arrays = [_numpy_view(t, name) for t, name in
                  ((current, "current"), (beta, "beta"), (threshold, "threshold"), (initial, "initial"))]
        membranes, spikes = _native.lif_forward(arrays[0].transpose(1, 0, 2), arrays[1], arrays[2], arrays[3],
                                                reset, True)
        membrane = torch.from_numpy(membranes).transpose(0, 1)
        spike = torch.from_numpy(spikes).transpose(0, 1)
        ctx.save_for_backward(membrane, spike, beta, threshold, initial)
        ctx.reset, ctx.surrogate, ctx.parameter = reset, surrogate, parameter
        return spike, membrane

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_spike: Tensor | None, grad_membrane: Tensor | None) -> tuple[Any, ...]:
        membrane, spike, beta, threshold, initial = ctx.saved_tensors
        # One native pass: the surrogate's derivative, the adjoint and the parameters' sums.
        grad_current, grad_initial, grad_beta, grad_threshold = _native.lif_backward(
            None if grad_membrane is None else _numpy_view(grad_membrane, "grad_membrane").transpose(1, 0, 2),
            None if grad_spike is None else _numpy_view(grad_spike, "grad_spike").transpose(1, 0, 2),
            membrane.numpy().transpose(1, 0, 2), spike.numpy().transpose(1, 0, 2), initial.numpy(), beta.numpy(),
            threshold.numpy(), ctx.reset, ctx.surrogate, ctx.parameter, True)
        return (torch.from_numpy(grad_current).transpose(0, 1), _per_neuron(torch.from_numpy(grad_beta), beta),
                _per_neuron(torch.from_numpy(grad_threshold), threshold), torch.from_numpy(grad_initial),
                None, None, None)


_apply_leaky = cast(Callable[..., tuple[Tensor, Tensor]], _LeakyFunction.apply)


def _parameter(value: float | Tensor, name: str) -> Tensor:
    tensor = torch.as_tensor(value, dtype=torch.float32).detach().clone()
    if tensor.dim() > 1:
        raise ValueError(f"{name} must be a number or a (D,) tensor, got shape {tuple(tensor.shape)}")
    return tensor


class Leaky(nn.Module):
    """Leaky integrate-and-fire neurons with a reset, on time-major `[T, B, D]` currents.

    Each step, from the membrane m before it: r = H(m - threshold) (the reset, held constant
    backwards), then m = beta*m + x - r*threshold (`reset="subtract"`), m = beta*((1 - r)*m) + x
    (`"zero"`) or m = beta*m + x (`"none"`), and a spike where m - threshold > 0. These are
    snntorch's `Leaky(beta, threshold, reset_mechanism=reset)` in its order of operations, so
    membranes and spikes are bit for bit its float32 ones; beta is clamped to [0, 1] as it
    clamps it. Backwards, the spikes take the surrogate gradient `surrogate` ("atan" with
    `alpha`, snntorch's default, or "fast_sigmoid" with `slope`).

    `beta` and `threshold` are numbers (shared by all neurons) or (D,) tensors (one per
    neuron); `learn_beta` and `learn_threshold` make them parameters.
    """

    def __init__(self, beta: float | Tensor, threshold: float | Tensor = 1.0, reset: str = "subtract",
                 surrogate: str = "atan", alpha: float = 2.0, slope: float = 25.0, learn_beta: bool = False,
                 learn_threshold: bool = False) -> None:
        super().__init__()
        if reset not in RESETS:
            raise ValueError(f"reset must be one of {', '.join(map(repr, RESETS))}, got {reset!r}")
        if surrogate not in SURROGATES:
            raise ValueError(f"surrogate must be 'atan' or 'fast_sigmoid', got {surrogate!r}")
        beta_t, threshold_t = _parameter(beta, "beta"), _parameter(threshold, "threshold")
        if not bool(torch.isfinite(beta_t).all()):
            raise ValueError(f"beta must be finite, got {beta!r}")
        if not bool(((threshold_t >= 0) & torch.isfinite(threshold_t)).all()):
            raise ValueError(f"threshold must be finite and not negative, got {threshold!r}")
        self.reset = reset
        self.surrogate = surrogate
        self.surrogate_parameter = _positive(alpha if surrogate == "atan" else slope,
                                             "alpha" if surrogate == "atan" else "slope")
        self.beta: Tensor
        self.threshold: Tensor
        if learn_beta:
            self.beta = nn.Parameter(beta_t)
        else:
            self.register_buffer("beta", beta_t)
        if learn_threshold:
            self.threshold = nn.Parameter(threshold_t)
        else:
            self.register_buffer("threshold", threshold_t)

    def forward(self, current: Tensor, initial: Tensor | None = None) -> tuple[Tensor, Tensor]:
        """Spikes and membranes, both `[T, B, D]`, from currents `[T, B, D]` and initial membranes `[B, D]`
        (zeros when not given)."""
        if current.dim() != 3:
            raise ValueError(
                f"current must be [T, B, D] (time-major), got shape {tuple(current.shape)}"
                + ("; for a batch of one pass current.unsqueeze(1)" if current.dim() == 2 else ""))
        steps, batch, features = current.shape
        for name, value in (("beta", self.beta), ("threshold", self.threshold)):
            if value.dim() == 1 and value.shape[0] != features:
                raise ValueError(f"{name} has {value.shape[0]} neurons, current has {features}")
        if initial is None:
            initial = current.new_zeros(batch, features)
        elif tuple(initial.shape) != (batch, features):
            raise ValueError(f"initial must be [B, D] = [{batch}, {features}], got shape {tuple(initial.shape)}")
        return _apply_leaky(current, self.beta.clamp(0, 1), self.threshold, initial, self.reset, self.surrogate,
                            self.surrogate_parameter)
