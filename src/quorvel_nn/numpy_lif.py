"""Leaky integrate-and-fire neurons with a reset, for NumPy: `lif` and its backward pass `lif_backward`.

From the membrane m before a step (m = initial before the first), each step takes the reset
r = H(m - threshold) and

    none:      m = decay*m + x[t]
    subtract:  m = (decay*m + x[t]) - r*threshold
    zero:      m = decay*((1 - r)*m) + x[t]

then fires s[t] = H(m - threshold), H(v) = 1 where v > 0: snntorch's `Leaky` in its order of
operations, so that membranes and spikes are bit for bit its float32 ones. The backward pass
holds each step's reset constant (detached, snntorch's default); the spikes' gradient goes
through the derivative of a surrogate (any of `quorvel_nn.surrogates`), or one that the caller
applies itself (`grad_excess` below). Both passes are one native call over the arrays
(`quorvel_nn._native.neuron_forward("leaky", ...)`; contracts in `nn/steps/leaky_step.hpp` and
`nn/neuron_backward.hpp`), on
`threads` native threads, which read any strides in place: time-major `[T, B, D]` data go in as
`x.transpose(1, 0, 2)`, a current constant in time as a broadcast view.
"""

from __future__ import annotations

from typing import Literal, NamedTuple, get_args

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quorvel_nn import _native
from quorvel_nn.numpy_scan import (
    _as_float32, _broadcast, _check_spikes, _gradient, _is_time_major, _sequences, _sum_to_shape,
)
from quorvel_nn.surrogates import surrogate_value

FloatArray = NDArray[np.float32]

__all__ = ["LifGradients", "LifReset", "LifStates", "RESETS", "lif", "lif_backward"]

# snntorch's reset_mechanism names.
LifReset = Literal["subtract", "zero", "none"]
RESETS: tuple[str, ...] = get_args(LifReset)


class LifStates(NamedTuple):
    """The membranes after each step's update (before the next step's reset) and the spikes
    (0.0 or 1.0), both `(B, T, D)`."""

    membranes: FloatArray
    spikes: FloatArray


class LifGradients(NamedTuple):
    """dL/dcurrents, dL/dinitial, dL/ddecay and dL/dthreshold, each shaped like its argument."""

    currents: FloatArray
    initial: FloatArray
    decay: FloatArray
    threshold: FloatArray


def _values(value: ArrayLike, name: str) -> FloatArray:
    """A number or an array as float32; None, which NumPy would take as NaN, refused."""
    if value is None:
        raise TypeError(f"{name} must be a number or an array, got None")
    return _as_float32(value, name)


def _reset_mode(reset: str) -> str:
    if reset not in RESETS:
        raise ValueError(f"reset must be one of {', '.join(map(repr, RESETS))}, got {reset!r}")
    return reset


def lif(currents: ArrayLike, decay: ArrayLike, threshold: ArrayLike = 1.0, initial: ArrayLike = 0.0,
        reset: str = "subtract", *, threads: int = 1) -> LifStates:
    """Membranes and spikes of LIF neurons driven by `currents` `(B, T, D)`.

    `decay` (each in [0, 1]) and `threshold` (any finite value, as snntorch takes) are numbers or `(D,)`
    arrays; `initial`, the membranes before the first step, broadcasts to `(B, D)`. The
    results are time-major in memory when the currents are. `threads` native threads share
    the work (the results are the same bits for any number).

    The result is `LifStates(membranes, spikes)`, best read by name (`.spikes`, `.membranes`): its
    order is the reverse of the torch layers' `(spikes, membranes)`, and stays so, as it is the
    pair that `lif_backward` takes back.
    """
    mode = _reset_mode(reset)
    x = _sequences(currents, "currents")
    batch, _, features = x.shape
    start = _broadcast(_values(initial, "initial"), (batch, features), "initial")
    membranes, spikes = _native.neuron_forward(
        "leaky", x, [start], {"decay": _values(decay, "decay"), "threshold": _values(threshold, "threshold"),
                              "reset": mode}, _is_time_major(x), threads)
    return LifStates(membranes, spikes)


def lif_backward(states: LifStates, decay: ArrayLike, threshold: ArrayLike = 1.0, initial: ArrayLike = 0.0,
                 reset: str = "subtract", *, grad_membranes: ArrayLike | None = None,
                 grad_spikes: ArrayLike | None = None, surrogate: str = "atan",
                 surrogate_parameter: float | None = None, grad_excess: ArrayLike | None = None,
                 threads: int = 1) -> LifGradients:
    """Gradients of a loss through `lif(currents, decay, threshold, initial, reset)`, whose result
    is `states`, with each step's reset held constant.

    The loss reaches the neurons through `grad_membranes`, dL/dmembranes, and through the
    spikes: `grad_spikes`, dL/dspikes, times the derivative of `surrogate` at membranes -
    threshold (any of `quorvel_nn.surrogates.SURROGATES`: "atan", "fast_sigmoid" or
    "sigmoid", with `surrogate_parameter` its alpha or slope, the library's default if not
    given), computed in the same native pass; or `grad_excess`, dL/d(membranes - threshold)
    formed by the caller, in place of `grad_spikes`. Any may be omitted (no gradient that way); each broadcasts to `(B, T, D)`.
    dL/dthreshold is the reset's share (subtract) less the spikes' share; the per-neuron sums
    are taken in float64, in the order that `nn/neuron_backward.hpp` states, which does not
    depend on `threads`.
    """
    mode = _reset_mode(reset)
    parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
    if grad_spikes is not None and grad_excess is not None:
        raise ValueError("give grad_spikes or grad_excess, not both: grad_excess already holds the spikes' share")
    if len(states) != len(LifStates._fields):
        raise ValueError(f"states must be lif's result, the pair (membranes, spikes), got {len(states)} arrays")
    membranes, spikes = (_sequences(a, f"states' {name}") for a, name in zip(states, LifStates._fields))
    shape = membranes.shape
    batch, _, features = shape
    if spikes.shape != shape:
        raise ValueError(f"states' spikes of shape {spikes.shape} do not match its membranes of shape {shape}")
    _check_spikes(spikes, "states' spikes", "(membranes, spikes)")
    decay_array, threshold_array, initial_array = (_values(value, name) for value, name in
                                                   ((decay, "decay"), (threshold, "threshold"), (initial, "initial")))
    direct = _gradient(grad_membranes, shape, "grad_membranes")
    through_spikes: FloatArray | None
    if grad_excess is not None:
        through_spikes, route, parameter = _gradient(grad_excess, shape, "grad_excess"), "given", 1.0
    else:
        through_spikes = _gradient(grad_spikes, shape, "grad_spikes")
        route = surrogate
    start = _broadcast(initial_array, (batch, features), "initial")
    grad_currents, grad_initial, grad_decay, grad_threshold = _native.neuron_backward(
        "leaky", [direct, through_spikes], [membranes, spikes], [start],
        {"decay": decay_array, "threshold": threshold_array, "reset": mode}, route, parameter,
        _is_time_major(membranes), threads)
    return LifGradients(
        grad_currents,
        _sum_to_shape(grad_initial, initial_array.shape),
        _sum_to_shape(grad_decay, decay_array.shape),
        _sum_to_shape(grad_threshold, threshold_array.shape),
    )

