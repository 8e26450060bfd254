"""PyTorch autograd through `quorvel.fast_associative_scan`, and a leaky integrate-and-fire layer on it.

`scan(gate, inputs, initial, reverse=False)` is differentiable in all three
tensors. Forward and backward both run the scan on NumPy views of the tensors'
memory (`.detach().numpy()`: no copy, any strides, zero strides from `expand`
included), so time-major `[T, B, D]` tensors go in as `x.transpose(0, 1)`
without being rearranged. The backward pass is the one of `scan_gradients`:
the adjoint is itself a reverse scan.

    gate:    broadcastable to (B, T, D): (D,) per neuron, (B, 1, D), or (B, T, D)
    inputs:  (B, T, D)
    initial: broadcastable to (B, D)

Only CPU float32 tensors are taken, since that is what the scan computes in;
other devices and dtypes raise `TypeError` saying what to convert.

Run `python examples/torch_autograd.py` for a short demonstration.
"""

from __future__ import annotations

from typing import Any, cast

import numpy as np
import torch
from numpy.typing import NDArray
from torch import Tensor, nn

import scan_gradients

__all__ = ["LeakyIntegrateAndFire", "ScanFunction", "SpikeFunction", "scan", "spike"]


def _numpy_view(tensor: Tensor, name: str) -> NDArray[np.float32]:
    """The tensor's own memory as a float32 NumPy array, or a TypeError that says what to convert."""
    if tensor.device.type != "cpu":
        raise TypeError(f"{name} is on {tensor.device}; fast_associative_scan runs on the CPU: pass {name}.cpu()")
    if tensor.dtype != torch.float32:
        raise TypeError(f"{name} has dtype {tensor.dtype}; fast_associative_scan computes in float32: pass {name}.float()")
    return cast(NDArray[np.float32], tensor.detach().resolve_neg().numpy())


class ScanFunction(torch.autograd.Function):
    """h[t] = g[t] * h[t-1] + (1 - g[t]) * u[t] (or over t descending), with its exact backward pass."""

    @staticmethod
    def forward(ctx: Any, gate: Tensor, inputs: Tensor, initial: Tensor, reverse: bool) -> Tensor:
        views = _numpy_view(gate, "gate"), _numpy_view(inputs, "inputs"), _numpy_view(initial, "initial")
        states = _tensor(scan_gradients.scan(*views, reverse=reverse))
        ctx.save_for_backward(gate, inputs, initial, states)
        ctx.reverse = reverse
        return states

    @staticmethod
    def backward(ctx: Any, grad_states: Tensor) -> tuple[Tensor | None, Tensor | None, Tensor | None, None]:
        gate, inputs, initial, states = ctx.saved_tensors
        wanted = ctx.needs_input_grad
        gradients = scan_gradients.scan_backward(
            _numpy_view(gate, "gate"),
            _numpy_view(inputs, "inputs"),
            _numpy_view(initial, "initial"),
            _numpy_view(states, "states"),
            _numpy_view(grad_states, "grad_states"),
            reverse=ctx.reverse,
            gate_gradient=wanted[0],
        )
        return (
            torch.from_numpy(gradients.gate) if wanted[0] else None,
            _tensor(gradients.inputs) if wanted[1] else None,
            torch.from_numpy(gradients.initial) if wanted[2] else None,
            None,
        )


def _tensor(array: NDArray[np.float32]) -> Tensor:
    """The array as a tensor without a copy; torch takes no negative strides, so those are copied."""
    if any(stride < 0 for stride in array.strides):
        array = np.ascontiguousarray(array)
    return torch.from_numpy(array)


def scan(gate: Tensor, inputs: Tensor, initial: Tensor, reverse: bool = False) -> Tensor:
    """The differentiable scan; returns a new (B, T, D) float32 tensor, stored time-major
    (its `.transpose(0, 1)` contiguous) when `inputs` is a transposed `[T, B, D]` tensor."""
    return cast(Tensor, ScanFunction.apply(gate, inputs, initial, reverse))  # type: ignore[no-untyped-call]


class SpikeFunction(torch.autograd.Function):
    """Heaviside spikes of `excess = membrane - threshold`, with a fast-sigmoid surrogate gradient
    1 / (1 + slope * |excess|)**2 in place of the step's zero-almost-everywhere derivative."""

    @staticmethod
    def forward(ctx: Any, excess: Tensor, slope: float) -> Tensor:
        ctx.save_for_backward(excess)
        ctx.slope = slope
        return (excess > 0).to(excess.dtype)

    @staticmethod
    def backward(ctx: Any, grad_spikes: Tensor) -> tuple[Tensor, None]:
        (excess,) = ctx.saved_tensors
        return grad_spikes / (1 + ctx.slope * excess.abs()) ** 2, None


def spike(excess: Tensor, slope: float = 5.0) -> Tensor:
    return cast(Tensor, SpikeFunction.apply(excess, slope))  # type: ignore[no-untyped-call]


class LeakyIntegrateAndFire(nn.Module):
    """Leaky integrate-and-fire neurons without reset, on time-major `[T, B, D]` currents.

    v[t] = beta * v[t-1] + (1 - beta) * x[t] for each neuron, one scan for all steps; a
    spike wherever v[t] > threshold. With no reset after a spike the membrane stays a
    linear recurrence, which is what lets one scan compute it. The decay beta is
    learned per neuron through a sigmoid, so it stays in (0, 1).
    (snntorch's `Leaky(beta, reset_mechanism="none")`, mem = beta * mem + x, is this
    layer fed with x / (1 - beta).)
    """

    def __init__(self, features: int, beta: float = 0.9, threshold: float = 1.0, slope: float = 5.0) -> None:
        super().__init__()
        self.decay_logit = nn.Parameter(torch.full((features,), float(np.log(beta / (1 - beta)))))
        self.threshold = threshold
        self.slope = slope

    def forward(self, current: Tensor, initial: Tensor | None = None) -> tuple[Tensor, Tensor]:
        """Spikes and membranes, both `[T, B, D]`, from currents `[T, B, D]`."""
        steps, batch, features = current.shape
        if initial is None:
            initial = current.new_zeros(batch, features)
        membrane = scan(torch.sigmoid(self.decay_logit), current.transpose(0, 1), initial).transpose(0, 1)
        return spike(membrane - self.threshold, self.slope), membrane


def main() -> None:
    torch.manual_seed(0)
    steps, batch, features = 100, 4, 16
    layer = LeakyIntegrateAndFire(features)
    current = (2 * torch.rand(steps, batch, features)).requires_grad_()
    spikes, membrane = layer(current)
    loss = (spikes.mean() - 0.1) ** 2 + membrane.pow(2).mean()
    loss.backward()
    assert current.grad is not None and layer.decay_logit.grad is not None
    print(f"spike rate {spikes.mean().item():.3f}, loss {loss.item():.4f}")
    print(f"|dL/dcurrent| {current.grad.norm().item():.4f}, |dL/dlogit| {layer.decay_logit.grad.norm().item():.4f}")


if __name__ == "__main__":
    main()
