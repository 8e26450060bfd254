"""What the layers that reproduce spikingjelly's neurons (LIFNode, IFNode, ParametricLIFNode) share:
their constants, checked as the passes use them, the surrogate, the threads, and spikingjelly's
module habits.

By default (`step_mode="auto"`) a layer is a function of its call: it returns `(spikes, v_seq)` and
keeps nothing, a call read as one step or a whole sequence by the rule of `_layer_inputs`. Given
spikingjelly's `step_mode`, "s" or "m", it behaves as spikingjelly's module: it returns the spikes
alone (so that it stacks in `nn.Sequential`), keeps its membrane in `self.v` from call to call
(a number, v_reset or 0, until the first call and after `reset()`), and with `store_v_seq=True`
keeps the last sequence's membranes in `self.v_seq`; "s" reads each call as one step `[B, *shape]`,
"m" as a whole sequence `[T, B, *shape]`. spikingjelly's `functional.reset_net` and
`functional.set_step_mode` reach these layers (they look for `reset()` and `step_mode`, warning that
the class is not theirs). spikingjelly's keywords are taken: `surrogate_function` (its Sigmoid and
ATan objects), `detach_reset=True` (the reset is always held constant backwards here), `backend`
("torch")."""

from __future__ import annotations

from typing import Any, Literal

import numpy as np
import torch
from torch import Tensor, nn

from quorvel_nn.surrogates import SurrogateName, spikingjelly_surrogate, surrogate_parameter
from quorvel_nn.torch._layer_inputs import Reading, states_rule
from quorvel_nn.torch._native_views import threads_setting

__all__ = ["SpikingjellyNode", "SpikingjellyStepMode", "finite_in_float32", "fits_float32"]

SpikingjellyStepMode = Literal["auto", "s", "m"]
_READINGS: dict[str, Reading] = {"auto": "auto", "s": "step", "m": "sequence"}


def fits_float32(value: float) -> bool:
    """`value` is finite in float32, in which the passes use it."""
    with np.errstate(over="ignore"):
        return bool(np.isfinite(np.float32(value)))


def finite_in_float32(name: str, value: float) -> float:
    """`value` as a float, refused unless finite in float32."""
    value = float(value)
    if not fits_float32(value):
        raise ValueError(f"{name} must be finite in float32 (within +-3.4e38), got {value!r}")
    return value


class SpikingjellyNode(nn.Module):
    """The settings and habits of a spikingjelly-style layer (the module's docstring). A subclass
    gives `run(current, initial, reading)`, the spikes and membranes of one call."""

    v: Tensor | float
    v_seq: Tensor | None

    def __init__(self, decay_input: bool, v_threshold: float, v_reset: float | None, surrogate: SurrogateName,
                 alpha: float | None, slope: float | None, threads: int | None, step_mode: SpikingjellyStepMode,
                 store_v_seq: bool, surrogate_function: Any, detach_reset: bool, backend: str) -> None:
        super().__init__()
        self.v_threshold = finite_in_float32("v_threshold", v_threshold)
        self.v_reset = None if v_reset is None else finite_in_float32("v_reset", v_reset)
        if surrogate_function is not None:
            if surrogate != "sigmoid" or alpha is not None or slope is not None:
                raise ValueError("surrogate_function and surrogate, alpha or slope both choose the surrogate "
                                 "gradient: pass one of them")
            self.surrogate, self.alpha = spikingjelly_surrogate(surrogate_function)
        else:
            self.surrogate, self.alpha = surrogate, surrogate_parameter(surrogate, alpha, slope)
        if detach_reset is not True:
            raise NotImplementedError(f"detach_reset={detach_reset!r} is not supported: the reset is held constant "
                                      "backwards here (spikingjelly's detach_reset=True); pass detach_reset=True")
        if backend != "torch":
            raise NotImplementedError(f"backend={backend!r} is not supported: the native passes run on the CPU; pass "
                                      "backend='torch' (or leave it out)")
        if not isinstance(store_v_seq, bool):
            raise TypeError(f"store_v_seq must be True or False, got {store_v_seq!r}")
        threads_setting(threads)
        self.decay_input = bool(decay_input)
        self.threads = threads
        self.step_mode = step_mode
        self.store_v_seq = store_v_seq
        self.reset()

    @property
    def step_mode(self) -> SpikingjellyStepMode:
        return self._step_mode

    @step_mode.setter
    def step_mode(self, value: SpikingjellyStepMode) -> None:
        # A property, so that spikingjelly's functional.set_step_mode is checked as the constructor is.
        if value not in _READINGS:
            raise ValueError(f"step_mode must be 'auto' (this layer's reading rule, returning spikes and v_seq), "
                             f"'s' (spikingjelly's one step a call) or 'm' (a whole sequence [T, B, ...] a call), "
                             f"got {value!r}")
        self._step_mode = value

    def reset(self) -> None:
        """spikingjelly's: the kept membrane back to its start (v_reset, or 0 for the soft reset), the
        kept sequence cleared."""
        self.v = 0.0 if self.v_reset is None else self.v_reset
        self.v_seq = None

    def detach(self) -> None:
        """spikingjelly's: the kept membrane detached from the graph (truncated backpropagation)."""
        if isinstance(self.v, Tensor):
            self.v = self.v.detach()

    def run(self, current: Tensor, initial: Tensor | float | None, reading: Reading) -> tuple[Tensor, Tensor]:
        raise NotImplementedError

    @states_rule
    def forward(self, current: Tensor, initial: Tensor | float | None = None) -> Any:
        """With `step_mode="auto"`: spikes and membranes after the reset (spikingjelly's v_seq), each
        shaped as `current`, from currents `[T, B, *shape]` (a whole sequence) or one step `[B, *shape]`
        (the reading rule below), and the initial membranes (v_reset, or 0 for the soft reset, when
        not given). With spikingjelly's `step_mode` "s" or "m": the spikes alone, from the membrane the
        layer kept (`self.v`), which the call then replaces (the module's docstring)."""
        if self._step_mode == "auto":
            return self.run(current, initial, "auto")
        if initial is not None:
            raise TypeError(f"with step_mode={self._step_mode!r} the layer keeps its membrane in layer.v, as "
                            "spikingjelly's does: call it on the input alone (reset() starts again)")
        reading = _READINGS[self._step_mode]
        step_shape = tuple(current.shape[1:] if reading == "sequence" else current.shape)
        kept = self.v
        if isinstance(kept, Tensor) and tuple(kept.shape) != step_shape:
            raise ValueError(f"the kept membrane layer.v has the shape {tuple(kept.shape)}, a step of this input "
                             f"{step_shape}: call reset() (spikingjelly's functional.reset_net) between batches")
        spikes, membranes = self.run(current, kept, reading)
        self.v = membranes[-1] if reading == "sequence" else membranes
        if self.store_v_seq:
            self.v_seq = membranes if reading == "sequence" else torch.stack(
                [*(self.v_seq if isinstance(self.v_seq, Tensor) else ()), membranes])
        return spikes

    def extra_repr(self) -> str:
        return (f"v_threshold={self.v_threshold}, v_reset={self.v_reset}, decay_input={self.decay_input}, "
                f"surrogate={self.surrogate!r}, step_mode={self._step_mode!r}")
