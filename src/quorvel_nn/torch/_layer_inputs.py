"""What the neuron layers accept as their inputs: a whole time-major sequence `[T, B, D]` or one step
`[B, D]` (snntorch's `spk, mem = lif(cur, mem)` habit), and initial states that broadcast."""

from __future__ import annotations

from typing import NamedTuple

from torch import Tensor

__all__ = ["LayerInputs", "layer_inputs"]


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
    if initial is None:
        return LayerInputs(current, float(default), one_step)
    if not isinstance(initial, Tensor):
        return LayerInputs(current, float(initial), one_step)
    if initial.shape == (batch, features):
        return LayerInputs(current, initial, one_step)
    try:
        return LayerInputs(current, initial.expand(batch, features), one_step)
    except RuntimeError:
        raise ValueError(f"initial must broadcast to [B, D] = [{batch}, {features}], got shape "
                         f"{tuple(initial.shape)}") from None
