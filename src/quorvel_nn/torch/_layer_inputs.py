"""What the neuron layers accept as their inputs: a whole time-major sequence `[T, B, D]` or one step
`[B, D]` (snntorch's `spk, mem = lif(cur, mem)` habit), initial states that broadcast, and per-neuron
parameters (numbers or `(D,)` tensors) with their gradients summed back to their shapes."""

from __future__ import annotations

import numbers
from typing import NamedTuple

import torch
from torch import Tensor, nn

__all__ = ["LayerInputs", "check_neurons", "initial_state", "layer_inputs", "layer_parameter", "register_parameters",
           "summed_like"]


class LayerInputs(NamedTuple):
    current: Tensor  # [T, B, D]
    start: Tensor | float  # [B, D] (a broadcast view where it was given smaller), or one number
    one_step: bool  # the call was [B, D]: its results are [B, D] too


def layer_inputs(current: Tensor, initial: Tensor | float | None, default: float) -> LayerInputs:
    """The layer's currents as `[T, B, D]` and its initial state as a `[B, D]` tensor or a number.

    A `[B, D]` current is one step (its initial state then usually the previous step's membrane);
    `initial` may be None (`default` for every neuron), a number, or a tensor that broadcasts to
    `[B, D]` (`[D]`, `[1, D]`, `[B, 1]`, `[B, D]`).
    """
    one_step = current.dim() == 2
    if one_step:
        current = current.unsqueeze(0)
    elif current.dim() != 3:
        raise ValueError(f"current must be [T, B, D] (a whole sequence, time-major) or [B, D] (one step), got shape "
                         f"{tuple(current.shape)}")
    _, batch, features = current.shape
    return LayerInputs(current, initial_state(initial, batch, features, default), one_step)


def initial_state(initial: Tensor | float | None, batch: int, features: int, default: float,
                  name: str = "initial") -> Tensor | float:
    """A state before the first step as a `[B, D]` tensor (a broadcast view where it was given
    smaller) or one number: `default` when None."""
    if initial is None:
        return float(default)
    if not isinstance(initial, Tensor):
        # A number only: float() would parse a string such as "0".
        if isinstance(initial, bool) or not isinstance(initial, numbers.Real):
            raise TypeError(f"{name} must be a tensor or a number, got {type(initial).__name__} {initial!r:.60}")
        return float(initial)
    if initial.shape == (batch, features):
        return initial
    try:
        return initial.expand(batch, features)
    except RuntimeError:
        raise ValueError(f"{name} must broadcast to [B, D] = [{batch}, {features}], got shape "
                         f"{tuple(initial.shape)}") from None


def layer_parameter(value: float | Tensor, name: str, learned: bool) -> Tensor:
    """A layer's beta or threshold: a copy of its own, except a tensor that requires grad and is not
    to be learned by the layer, which is used as it is so that its gradient reaches it (as in snntorch)."""
    if isinstance(value, Tensor) and value.requires_grad and not learned:
        tensor = value if value.dtype == torch.float32 else value.float()
    else:
        tensor = torch.as_tensor(value, dtype=torch.float32).detach().clone()
    if tensor.dim() > 1:
        raise ValueError(f"{name} must be a number or a (D,) tensor, got shape {tuple(tensor.shape)}")
    return tensor


def summed_like(gradient: Tensor, like: Tensor) -> Tensor:
    """A per-neuron (D,) gradient summed to the shape of the parameter it belongs to."""
    return gradient.sum().reshape(like.shape) if like.dim() == 0 else gradient.reshape(like.shape)


def register_parameters(module: nn.Module, entries: tuple[tuple[str, float | Tensor, bool], ...]) -> None:
    """Each (name, value, learned) as `layer_parameter` makes it, checked finite, then a parameter of
    `module` where learned, else a buffer."""
    for name, value, learned in entries:
        tensor = layer_parameter(value, name, learned)
        if not bool(torch.isfinite(tensor.detach()).all()):
            raise ValueError(f"{name} must be finite, got {value!r}")
        if learned:
            setattr(module, name, nn.Parameter(tensor))
        else:
            module.register_buffer(name, tensor)


def check_neurons(values: dict[str, Tensor], features: int) -> None:
    """Refuses a per-neuron value whose length is not the currents' number of neurons."""
    for name, value in values.items():
        if value.dim() == 1 and value.shape[0] != features:
            raise ValueError(f"{name} has {value.shape[0]} neurons, current has {features}")
