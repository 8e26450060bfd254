"""The scan as a torch autograd function, on the tensors' own memory.

Forward and backward both run on NumPy views of the tensors (`numpy_view`:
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
from quorvel_nn.torch._operators import LIBRARY, compiling, in_layout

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
    if isinstance(value, (bool, int, float, np.floating, np.integer)):
        return torch.tensor(float(value), dtype=torch.float32)
    if isinstance(value, np.ndarray):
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
        grad_gate, grad_inputs, grad_initial = _scan_backward(gate, inputs, initial, states, grad_states, ctx.reverse,
                                                              wanted[0])
        return grad_gate if wanted[0] else None, grad_inputs if wanted[1] else None, \
            grad_initial if wanted[2] else None, None


def _scan_backward(gate: Tensor, inputs: Tensor, initial: Tensor, states: Tensor, grad_states: Tensor, reverse: bool,
                   gate_gradient: bool) -> tuple[Tensor, Tensor, Tensor]:
    """dL/dgate, dL/dinputs and dL/dinitial, shaped as their arguments, from one native pass."""
    gradients = numpy_scan.scan_backward(
        _numpy_view(gate, "gate"),
        _numpy_view(inputs, "inputs"),
        _numpy_view(initial, "initial"),
        _numpy_view(states, "states"),
        _numpy_view(grad_states, "grad_states"),
        reverse=reverse,
        gate_gradient=gate_gradient,
    )
    return torch.from_numpy(gradients.gate), _tensor(gradients.inputs), torch.from_numpy(gradients.initial)


# The same passes as operators, for torch.compile (`_operators`).
def _states_layout(inputs: Tensor) -> Tensor:
    """The states as the scan leaves them: time-major where the inputs are, else C order."""
    if inputs.transpose(0, 1).is_contiguous():
        return inputs.new_empty(inputs.transpose(0, 1).shape).transpose(0, 1)
    return inputs.new_empty(inputs.shape)


@torch.library.custom_op(f"{LIBRARY}::scan", mutates_args=())
def _scan_operator(gate: Tensor, inputs: Tensor, initial: Tensor, reverse: bool) -> Tensor:
    views = _numpy_view(gate, "gate"), _numpy_view(inputs, "inputs"), _numpy_view(initial, "initial")
    return in_layout(_tensor(numpy_scan.scan(*views, reverse=reverse)), _states_layout(inputs))


@_scan_operator.register_fake
def _(gate: Tensor, inputs: Tensor, initial: Tensor, reverse: bool) -> Tensor:
    if inputs.dim() != 3:
        raise ValueError(f"inputs must be a (B, T, D) tensor, got shape {tuple(inputs.shape)}")
    return _states_layout(inputs)


@torch.library.custom_op(f"{LIBRARY}::scan_backward", mutates_args=())
def _scan_backward_operator(gate: Tensor, inputs: Tensor, initial: Tensor, states: Tensor, grad_states: Tensor,
                            reverse: bool, gate_gradient: bool) -> tuple[Tensor, Tensor, Tensor]:
    grad_gate, grad_inputs, grad_initial = _scan_backward(gate, inputs, initial, states, grad_states, reverse,
                                                          gate_gradient)
    like_gate, like_inputs, like_initial = _gradient_layouts(gate, inputs, initial)
    return in_layout(grad_gate, like_gate), in_layout(grad_inputs, like_inputs), in_layout(grad_initial, like_initial)


def _gradient_layouts(gate: Tensor, inputs: Tensor, initial: Tensor) -> tuple[Tensor, Tensor, Tensor]:
    return gate.new_empty(gate.shape), torch.empty_like(inputs), initial.new_empty(initial.shape)


@_scan_backward_operator.register_fake
def _(gate: Tensor, inputs: Tensor, initial: Tensor, *_: object) -> tuple[Tensor, Tensor, Tensor]:
    return _gradient_layouts(gate, inputs, initial)


def _scan_setup(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
    gate, sequence, initial, reverse = inputs
    ctx.save_for_backward(gate, sequence, initial, output)
    ctx.reverse = reverse


def _scan_operator_backward(ctx: Any, grad_states: Tensor) -> tuple[Tensor | None, Tensor | None, Tensor | None, None]:
    gate, inputs, initial, states = ctx.saved_tensors
    wanted = ctx.needs_input_grad
    grad_gate, grad_inputs, grad_initial = _scan_backward_operator(gate, inputs, initial, states, grad_states,
                                                                   ctx.reverse, wanted[0])
    return grad_gate if wanted[0] else None, grad_inputs if wanted[1] else None, \
        grad_initial if wanted[2] else None, None


_scan_operator.register_autograd(_scan_operator_backward, setup_context=_scan_setup)


def scan(gate: TensorLike, inputs: TensorLike, initial: TensorLike, reverse: bool = False) -> Tensor:
    """The differentiable scan of `inputs` `(B, T, D)`, with `gate` broadcast to `(B, T, D)`
    (`(D,)` per neuron, `(B, 1, D)`, or `(B, T, D)`) and `initial` to `(B, D)`.

    Returns a new `(B, T, D)` float32 tensor, stored time-major (its `.transpose(0, 1)`
    contiguous) when `inputs` is a transposed `[T, B, D]` tensor. Numbers and NumPy arrays
    are taken as constants. Only CPU float32 tensors are taken; others raise `TypeError`
    saying what to convert, and shapes that do not fit raise `ValueError` naming the argument.
    """
    arguments = _as_tensor(gate, "gate"), _as_tensor(inputs, "inputs"), _as_tensor(initial, "initial")
    if compiling():
        return cast(Tensor, _scan_operator(*arguments, bool(reverse)))
    return _apply_scan(*arguments, reverse)


# `Function.apply` is untyped in some torch releases and typed in others; taken
# through a typed name, the calls type-check the same against both.
_apply_scan = cast(Callable[..., Tensor], ScanFunction.apply)
