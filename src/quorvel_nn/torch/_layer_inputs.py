"""How a neuron layer reads a call: one step or a whole time-major sequence of any trailing shape, the
states before the first step, and per-neuron parameters that broadcast against a step as in
snntorch; all flattened to the `[T, B, D]` currents and `[B, D]` states the native passes take.

The rule, one for every layer (`Reading`):
- "auto" (snntorch's and spikingjelly's layers): an input of rank 1 or 2 is one step (`[D]` or
  `[B, D]`, snntorch's `spk, mem = lif(cur, mem)`); an input of rank 3 or more is one step when a
  state of its own rank is passed (the previous step's membrane, or zeros for the first), and a whole
  sequence `[T, B, *shape]` otherwise (no state, numbers, or states of a step's rank).
- "sequence" (norse's sequence modules): always `[T, *shape]`, norse's `[T, D]` included.
- "step" (norse's cells): always one step of any shape.
A state that fits neither reading is refused with a message that names both.
"""

from __future__ import annotations

import math
import numbers
from typing import Callable, Literal, NamedTuple, Sequence, TypeVar

import torch
from torch import Tensor, nn

__all__ = ["NeuronCall", "Reading", "layer_parameter", "read_call", "register_parameters", "states_rule",
           "summed_like"]

F = TypeVar("F", bound=Callable[..., object])

Reading = Literal["auto", "sequence", "step"]

# The "auto" rule as the layers' forward docstrings state it (help()).
READING_RULE = """
        How the call is read: a current of rank 1 or 2 is one step (`[D]`, `[B, D]`); of rank 3 or
        more it is one step `[B, *shape]` when a state of its own rank is passed (the membrane the
        step before returned, or zeros for the first: `torch.zeros_like(x)`), else a whole
        time-major sequence `[T, B, *shape]`. States broadcast against a step; a state that fits
        neither reading is refused, naming both. A layer made with `step_mode="s"` reads every call
        as one step, with `step_mode="m"` as a whole sequence. Per-neuron parameters broadcast
        against a step as in snntorch ((D,) per neuron, (C, 1, 1) per channel of `[B, C, H, W]`)."""


def states_rule(function: F) -> F:
    """`function` (a layer's forward) with the reading rule appended to its docstring."""
    function.__doc__ = (function.__doc__ or "") + "\n" + READING_RULE
    return function


class NeuronCall(NamedTuple):
    """One call as the passes take it, and the way back to the caller's shapes."""

    current: Tensor  # [T, B, D]: a view of the caller's currents where their layout allows
    starts: tuple[Tensor | float, ...]  # each state before the first step as a [B, D] tensor or one number
    one_step: bool  # the call was one step: its results have the step's shape
    steps: int
    step_shape: tuple[int, ...]  # a step's shape as the caller gave it: [B, *shape] for most layers
    neuron_shape: tuple[int, ...]  # the trailing axes flattened into D

    def parameter(self, value: Tensor) -> Tensor:
        """A parameter as the passes take it: one number (0-d) or one value per neuron (D,); the
        broadcast and the flattening stay in torch's graph, so a gradient is summed back to its shape."""
        if value.dim() == 0:
            return value
        if value.numel() == 1:
            return value.reshape(())
        if tuple(value.shape) == self.neuron_shape and value.dim() == 1:
            return value
        return value.expand(self.neuron_shape).reshape(-1)

    def result(self, tensor: Tensor) -> Tensor:
        """A `[T, B, D]` result of the passes in the caller's shape: `[T, *step]`, or the step itself."""
        if self.one_step:
            # A view of the one step, not tensor[0]: the gradient of a selection is a zeroed copy of
            # the whole, that of a view the gradient itself.
            return tensor.view(self.step_shape)
        return tensor if len(self.step_shape) == 2 else tensor.view(self.steps, *self.step_shape)


def _state_value(value: Tensor | float | None, name: str) -> Tensor | float | None:
    if value is None or isinstance(value, Tensor):
        return value
    # A number only: float() would parse a string such as "0".
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a tensor or a number, got {type(value).__name__} {value!r:.60}")
    return float(value)


def _broadcasts(shape: Sequence[int], to: tuple[int, ...]) -> bool:
    """Whether a tensor of `shape` broadcasts to `to` without growing it (torch's rule, trailing axes
    aligned); written out because torch.broadcast_shapes costs some 25 us a call, a per-step loop's
    budget."""
    if len(shape) > len(to):
        return False
    offset = len(to) - len(shape)
    for axis, size in enumerate(shape):
        if size != 1 and size != to[offset + axis]:
            return False
    return True


def read_call(current: Tensor, states: Sequence[tuple[str, Tensor | float | None, Tensor | float]],
              parameters: dict[str, Tensor], reading: Reading = "auto", neurons_last: bool = False) -> NeuronCall:
    """The call of a layer on `current` with `states` (name, the given value or None, the default:
    a number or a tensor that broadcasts against a step) and per-neuron `parameters`, read by `reading`
    (the module's docstring). `neurons_last`: the neurons are the last axis only (a layer with a
    weight over them, such as RLeaky's recurrent Linear), every other axis a row."""
    if not isinstance(current, Tensor):
        raise TypeError(f"current must be a torch.Tensor, got {type(current).__name__}")
    given = [(name, _state_value(value, name)) for name, value, _ in states]
    # Loops rather than max() over generators: dynamo traces this under torch.compile.
    ranks = [value.dim() for _, value in given if isinstance(value, Tensor)]
    highest = 0
    for state_rank in ranks:
        highest = max(highest, state_rank)
    rank = current.dim()
    if rank == 0:
        raise ValueError("current must have at least one axis (the neurons), got a 0-d tensor")
    if reading == "step":
        one_step = True
    elif reading == "sequence":
        one_step = False
    elif rank <= 2:
        one_step = True
    elif highest > rank:
        raise ValueError(_neither_reading(current, given))
    else:
        one_step = rank in ranks
    shape = tuple(current.shape) if one_step else tuple(current.shape[1:])
    steps = 1 if one_step else current.shape[0]

    for name, value in given:
        if isinstance(value, Tensor) and not _broadcasts(value.shape, shape):
            if reading == "auto" and rank >= 3:
                raise ValueError(_neither_reading(current, given))
            raise ValueError(f"{name} must broadcast to a step's shape {list(shape)}, got shape {tuple(value.shape)}")
    for name, value in parameters.items():
        if not _broadcasts(value.shape, shape):
            raise ValueError(f"{name} has shape {tuple(value.shape)}, which does not broadcast against a step of "
                             f"the current, {list(shape)} ({'one step' if one_step else 'a step of the sequence'}"
                             f" {list(current.shape)})")

    # Rows are the leading axes (the batch), neurons the trailing ones: as many as the parameters span.
    widest = 0
    for value in parameters.values():
        if value.numel() > 1:
            widest = max(widest, value.dim())
    if neurons_last:
        if widest > 1:
            raise ValueError(f"{', '.join(parameters)} must be numbers or one value per neuron (the last axis)")
        lead = max(len(shape) - 1, 0)
    else:
        lead = min(1 if len(shape) >= 2 else 0, len(shape) - widest)
    rows, neurons = math.prod(shape[:lead]), math.prod(shape[lead:])
    # Views, not copies, wherever the layout allows: a [T, B, D] sequence and a [B, D] step are as given.
    if len(shape) == 2 and lead == 1:
        flat = current.unsqueeze(0) if one_step else current
    else:
        flat = current.reshape(steps, rows, neurons)
    starts = []
    for (name, value), (_, _, default) in zip(given, states):
        value = default if value is None else value
        if isinstance(value, Tensor):
            if tuple(value.shape) != shape:
                value = value.expand(shape)
            if len(shape) != 2 or lead != 1:
                value = value.reshape(rows, neurons)
        starts.append(float(value) if not isinstance(value, Tensor) else value)
    return NeuronCall(flat, tuple(starts), one_step, steps, shape, tuple(shape[lead:]))


def _neither_reading(current: Tensor, given: Sequence[tuple[str, Tensor | float | None]]) -> str:
    shape = list(current.shape)
    states = ", ".join(f"{name} {tuple(value.shape)}" for name, value in given if isinstance(value, Tensor))
    return (f"the states ({states}) fit neither reading of the current {shape}: as one step they must broadcast "
            f"to {shape}, as a whole sequence [T, B, ...] to {shape[1:]} (help() of the layer's forward states "
            "the rule: a state of the current's rank makes the call one step)")


def layer_parameter(value: float | Tensor, learned: bool) -> Tensor:
    """A layer's beta or threshold: a copy of its own, except a tensor that requires grad and is not
    to be learned by the layer, which is used as it is so that its gradient reaches it (as in snntorch).
    A tensor broadcasts against a step as in snntorch: (D,) per neuron, (C, 1, 1) per channel."""
    if isinstance(value, Tensor) and value.requires_grad and not learned:
        return value if value.dtype == torch.float32 else value.float()
    return torch.as_tensor(value, dtype=torch.float32).detach().clone()


def summed_like(gradient: Tensor, like: Tensor) -> Tensor:
    """A per-neuron (D,) gradient summed to the shape of the parameter it belongs to (0-d or (D,))."""
    return gradient.sum().reshape(like.shape) if like.dim() == 0 else gradient.reshape(like.shape)


def register_parameters(module: nn.Module, entries: tuple[tuple[str, float | Tensor, bool], ...]) -> None:
    """Each (name, value, learned) as `layer_parameter` makes it, checked finite, then a parameter of
    `module` where learned, else a buffer."""
    for name, value, learned in entries:
        tensor = layer_parameter(value, learned)
        if not bool(torch.isfinite(tensor.detach()).all()):
            raise ValueError(f"{name} must be finite, got {value!r}")
        if learned:
            setattr(module, name, nn.Parameter(tensor))
        else:
            module.register_buffer(name, tensor)
