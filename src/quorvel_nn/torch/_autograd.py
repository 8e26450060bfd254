"""The scan as a torch autograd function, on the tensors' own memory.

Forward and backward both run on NumPy views of the tensors (`.detach().numpy()`:
no copy, any strides, zero strides from `expand` included), so time-major
`[T, B, D]` tensors go in as `x.transpose(0, 1)` without being rearranged. The
backward pass is `quorvel_nn.scan_backward`: the adjoint is itself a reverse scan.
"""

from __future__ import annotations

from typing import Any, Callable, cast

import numpy as np
import torch
from numpy.typing import NDArray
from torch import Tensor
from torch.autograd.function import once_differentiable

from quorvel_nn import numpy_scan
from quorvel_nn.torch._native_views import numpy_view

__all__ = ["ScanFunction", "scan"]

# What the scan takes besides tensors: constants, which need no gradient.
TensorLike = Tensor | float | NDArray[Any]


def _numpy_view(tensor: Tensor, name: str) -> NDArray[np.float32]:
    """The tensor's own memory as a float32 NumPy array, or a TypeError that says what to convert."""
    return numpy_view(tensor, name, "fast_associative_scan")


def _as_tensor(value: object, name: str) -> Tensor:
    """A tensor as it is; a Python number or NumPy array as a float32 constant."""
    if isinstance(value, Tensor):
        return value
    if isinstance(value, (bool, int, float, np.ndarray, np.floating, np.integer)):
        return torch.from_numpy(np.ascontiguousarray(value, dtype=np.float32))
    raise TypeError(f"{name} must be a torch.Tensor, a Python number or a NumPy array, not {type(value).__name__}")


def _tensor(array: NDArray[np.float32]) -> Tensor:
    """The array as a tensor without a copy; torch takes no negative strides, so those are copied."""
    if any(stride < 0 for stride in array.strides):
        array = np.ascontiguousarray(array)
    return torch.from_numpy(array)


class ScanFunction(torch.autograd.Function):
    """h[t] = g[t] * h[t-1] + (1 - g[t]) * u[t] (or over t descending), with its exact backward pass.

    The backward pass runs outside torch's graph, so it is once differentiable:
    differentiating it again (`create_graph=True`, a gradient penalty) raises
    torch's error for once-differentiable functions rather than dropping the
    second-order terms.
    """

    @staticmethod
    def forward(ctx: Any, gate: Tensor, inputs: Tensor, initial: Tensor, reverse: bool) -> Tensor:
        views = _numpy_view(gate, "gate"), _numpy_view(inputs, "inputs"), _numpy_view(initial, "initial")
        states = _tensor(numpy_scan.scan(*views, reverse=reverse))
        ctx.save_for_backward(gate, inputs, initial, states)
        ctx.reverse = reverse
        return states

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_states: Tensor) -> tuple[Tensor | None, Tensor | None, Tensor | None, None]:
        gate, inputs, initial, states = ctx.saved_tensors
        wanted = ctx.needs_input_grad
        gradients = numpy_scan.scan_backward(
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


def scan(gate: TensorLike, inputs: TensorLike, initial: TensorLike, reverse: bool = False) -> Tensor:
    """The differentiable scan of `inputs` `(B, T, D)`, with `gate` broadcast to `(B, T, D)`
    (`(D,)` per neuron, `(B, 1, D)`, or `(B, T, D)`) and `initial` to `(B, D)`.

    Returns a new `(B, T, D)` float32 tensor, stored time-major (its `.transpose(0, 1)`
    contiguous) when `inputs` is a transposed `[T, B, D]` tensor. Numbers and NumPy arrays
    are taken as constants. Only CPU float32 tensors are taken; others raise `TypeError`
    saying what to convert, and shapes that do not fit raise `ValueError` naming the argument.
    """
    return _apply_scan(_as_tensor(gate, "gate"), _as_tensor(inputs, "inputs"), _as_tensor(initial, "initial"), reverse)


# `Function.apply` is untyped in some torch releases and typed in others; taken
# through a typed name, the calls type-check the same against both.
_apply_scan = cast(Callable[..., Tensor], ScanFunction.apply)
