"""snntorch's state habits and checkpoints, shared by the layers that reproduce its neurons (Leaky,
Synaptic, RLeaky).

snntorch keeps each neuron's state in the layer (`lif.mem`): a per-step call that passes no state
goes on from the state the layer's previous step left, and one that passes a state replaces it;
a kept state whose shape is not the step's starts again from zeros. `init_leaky()` (and
`reset_mem()`) return an empty tensor that means "zeros of the step's shape", which its scripts
pass as the first state of a loop. With `init_hidden=True` the state never crosses the call: the
layer returns only its spikes (and its state with `output=True`), and stacks in `nn.Sequential`.

Here the same, for one-step calls (the reading rule of `_layer_inputs`): a kept state or an empty
state counts as a state of the step's own rank, so it makes a call of any rank one step. Whole
sequences neither read nor change the kept state. `step_mode` (spikingjelly's word) fixes the
reading instead: "s" every call one step, "m" every call a whole time-major sequence `[T, B,
*shape]` from the states given (zeros when none), so that layers with `init_hidden=True` stack in
an `nn.Sequential` that runs over the whole sequence in one call per layer. The kept states are plain attributes, not
buffers: `state_dict` has none (as snntorch's, which are not persistent), and data-parallel
engines do not broadcast one rank's membranes to the others.

snntorch's keywords for the same settings are taken too: `reset_mechanism=` (the layers' `reset`),
`spike_grad=` (snntorch's surrogate objects with a native counterpart, `snntorch_surrogate`) and
`surrogate_disable=` (spikes without a gradient).

A `state_dict` saved from snntorch's layer loads: its buffers without a counterpart here
(`graded_spikes_factor`, `reset_mechanism_val`) are checked against this layer's settings and
dropped. And the other way: this layer's `state_dict` holds those two as well, so that snntorch's
layer loads it strictly.
"""

from __future__ import annotations

from typing import Any, Callable, ClassVar, Literal, Sequence

import torch
from torch import Tensor, nn

from quorvel_nn.numpy_lif import RESETS
from quorvel_nn.surrogates import snntorch_surrogate
from quorvel_nn.torch._layer_inputs import Reading

# spikingjelly's step modes, and "auto" (the reading rule), as a call is read (`_layer_inputs.Reading`).
StepMode = Literal["auto", "s", "m"]
_READINGS: dict[str, Reading] = {"auto": "auto", "s": "step", "m": "sequence"}

__all__ = ["KeptStates", "StepMode", "refuse_untaken", "reset", "snntorch_settings"]

# snntorch's code of each reset (its `reset_mechanism_val`).
_SNNTORCH_RESET_CODES = {"subtract": 0, "zero": 1, "none": 2}


class KeptStates(nn.Module):
    """The state a layer keeps between its one-step calls, as snntorch keeps it."""

    # The states the layer keeps, in the order its forward takes them (snntorch's names).
    kept_state_names: ClassVar[tuple[str, ...]]
    init_hidden: bool
    output: bool
    surrogate_disable: bool
    reading: Reading

    def keep_states(self, init_hidden: bool, output: bool, surrogate_disable: bool = False,
                    step_mode: StepMode = "auto") -> None:
        """Starts the layer with empty kept states (snntorch's `torch.zeros(0)`). `surrogate_disable`
        as snntorch's: the spikes are returned without a gradient (its bypass, a Heaviside step
        whose result is constant to autograd); the membranes keep theirs. `step_mode` as the
        module's docstring says."""
        for name, value in (("init_hidden", init_hidden), ("output", output),
                            ("surrogate_disable", surrogate_disable)):
            if not isinstance(value, bool):
                raise TypeError(f"{name} must be True or False, got {value!r}")
        if step_mode not in _READINGS:
            raise ValueError(f"step_mode must be 'auto', 's' (every call one step) or 'm' (every call a whole "
                             f"sequence [T, B, ...]), got {step_mode!r}")
        self.init_hidden, self.output, self.surrogate_disable = init_hidden, output, surrogate_disable
        self.reading = _READINGS[step_mode]
        for name in self.kept_state_names:
            object.__setattr__(self, name, torch.zeros(0))

    def _save_to_state_dict(self, destination: dict[str, Any], prefix: str, keep_vars: bool) -> None:
        """The layer's parameters and buffers, and snntorch's two buffers without a counterpart here
        (`graded_spikes_factor` 1.0, `reset_mechanism_val` the reset's code), so that the state_dict
        loads strictly into snntorch's layer as its loads into this one."""
        super()._save_to_state_dict(destination, prefix, keep_vars)
        reset = getattr(self, "reset", None)
        if reset in _SNNTORCH_RESET_CODES:
            destination[prefix + "graded_spikes_factor"] = torch.tensor(1.0)
            destination[prefix + "reset_mechanism_val"] = torch.tensor(_SNNTORCH_RESET_CODES[reset])

    def _load_from_state_dict(self, state_dict: dict[str, Any], prefix: str, *args: Any) -> None:
        graded = state_dict.pop(prefix + "graded_spikes_factor", None)
        if graded is not None and float(graded) != 1.0:
            raise ValueError(f"{prefix}graded_spikes_factor is {float(graded)} in the state_dict: this layer's spikes "
                             "are 0 and 1 (snntorch's graded_spikes_factor=1.0)")
        code = state_dict.pop(prefix + "reset_mechanism_val", None)
        reset = getattr(self, "reset", None)
        if code is not None and reset in _SNNTORCH_RESET_CODES and int(code) != _SNNTORCH_RESET_CODES[reset]:
            saved = {value: name for name, value in _SNNTORCH_RESET_CODES.items()}.get(int(code), int(code))
            raise ValueError(f"{prefix}reset_mechanism_val is that of reset {saved!r} in the state_dict, this layer's "
                             f"is {reset!r}: construct it with reset={saved!r}")
        super()._load_from_state_dict(state_dict, prefix, *args)

    def reset_mem(self) -> Any:
        """Zeros in place of each kept state (empty before the first step), returned as snntorch
        returns them: the membrane, or the tuple of states."""
        for name in self.kept_state_names:
            object.__setattr__(self, name, torch.zeros_like(getattr(self, name)))
        states = tuple(getattr(self, name) for name in self.kept_state_names)
        return states[0] if len(states) == 1 else states

    def detach_hidden(self) -> None:
        """Each kept state detached from the graph (truncated backpropagation through time). Rebound,
        not detached in place: a one-step result is a view of the pass's output, which torch does not
        detach in place."""
        for name in self.kept_state_names:
            object.__setattr__(self, name, getattr(self, name).detach())

    def states_for(self, current: Tensor, given: Sequence[Tensor | float | None]) -> list[Tensor | float | None]:
        """The states a call runs from: those it passes; an empty one (`init_leaky()`'s) as zeros of
        the step; where it passes none, the kept state when that has the shape of a step of
        `current`. Under `init_hidden=True` a call passes none and is one step, unless the layer's
        step_mode is "m": a whole sequence, from zeros."""
        if self.init_hidden:
            passed = [name for name, value in zip(self.kept_state_names, given) if value is not None]
            if passed:
                raise TypeError(f"`{passed[0]}` should not be passed as an argument while `init_hidden=True`: "
                                "the layer keeps its state (reset_mem() clears it)")
        if self.reading == "sequence":
            # An empty state (init_leaky()'s) is zeros, as is none.
            return [None if isinstance(value, Tensor) and value.numel() == 0 and value.dim() == 1 else value
                    for value in given]
        states: list[Tensor | float | None] = []
        for name, value in zip(self.kept_state_names, given):
            if isinstance(value, Tensor) and value.numel() == 0 and value.dim() == 1:
                value = torch.zeros_like(current)
            elif value is None:
                kept = getattr(self, name)
                if kept.shape == current.shape:
                    value = kept
                elif self.init_hidden:
                    value = torch.zeros_like(current)
            states.append(value)
        return states

    def results(self, one_step: bool, spikes: Tensor, kept: Sequence[Tensor], returned: tuple[Tensor, ...]) -> Any:
        """What the call returns, keeping the states of a one step call: `returned`, or under
        `init_hidden=True` the spikes alone (`returned` with `output=True`)."""
        if one_step:
            for name, value in zip(self.kept_state_names, kept):
                object.__setattr__(self, name, value)
        if self.surrogate_disable:
            detached = spikes.detach()
            returned = tuple(detached if value is spikes else value for value in returned)
            spikes = detached
        if self.init_hidden and not self.output:
            return spikes
        return returned


def reset(net: nn.Module) -> None:
    """snntorch's `utils.reset(net)` for the layers here: every layer of `net` (at any depth) that
    keeps states starts its next step from zeros, detached from the graph, as at the start of a
    batch. (snntorch's own resets every instance of its classes, which these are not.)"""
    if not isinstance(net, nn.Module):
        raise TypeError(f"net must be a torch.nn.Module, got {type(net).__name__}")
    for module in net.modules():
        if isinstance(module, KeptStates):
            module.reset_mem()
            module.detach_hidden()


# snntorch's keywords that no layer here takes, each with snntorch's default and what it would ask for.
_UNTAKEN = {
    "reset_delay": (True, "snntorch's immediate reset within the step that fired, which only Leaky takes here; "
                          "this layer resets at the next step, as snntorch does by default"),
    "inhibition": (False, "winner-take-all firing across the batch"),
    "state_quant": (False, "quantised states"),
    "graded_spikes_factor": (1.0, "graded spikes; the layers' spikes are 0 and 1"),
}


def refuse_untaken(layer: str, given: dict[str, Any]) -> None:
    """NotImplementedError naming the first snntorch keyword in `given` set to anything but its
    default: taken silently it would change the model, and refused by Python it would read as a
    typo."""
    for name, value in given.items():
        default, asks = _UNTAKEN.get(name, (None, name))
        if value is not None and value != default:
            raise NotImplementedError(f"{layer} does not take {name}={value!r} ({asks}): leave it at snntorch's "
                                      f"default, {default!r}")


def snntorch_settings(reset: str, reset_mechanism: str | None, surrogate: str, spike_grad: Any,
                      surrogate_keywords: dict[str, float | None],
                      parameter: Callable[[], float]) -> tuple[str, str, float]:
    """The reset, surrogate and its parameter of an snntorch-style layer from its own keywords and
    snntorch's (`reset_mechanism`, `spike_grad`): one of each pair, or the two the same; `parameter()`
    reads the surrogate's parameter from the layer's own keywords."""
    if reset_mechanism is not None:
        if reset != "subtract" and reset != reset_mechanism:
            raise ValueError(f"reset={reset!r} and reset_mechanism={reset_mechanism!r} differ: pass one of them")
        reset = reset_mechanism
    if reset not in RESETS:
        raise ValueError(f"reset must be one of {', '.join(map(repr, RESETS))}, got {reset!r}")
    if spike_grad is None:
        return reset, surrogate, parameter()
    given = [f"{name}={value!r}" for name, value in surrogate_keywords.items() if value is not None]
    if surrogate != "atan" or given:
        raise ValueError(f"spike_grad and {', '.join(given) or f'surrogate={surrogate!r}'} both choose the "
                         "surrogate gradient: pass one of them")
    name, value = snntorch_surrogate(spike_grad)
    return reset, name, value
