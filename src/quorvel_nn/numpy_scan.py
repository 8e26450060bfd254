"""The differentiable scan for NumPy: `scan` and its exact backward pass `scan_backward`.

The forward scan is h[t] = g[t] * h[t-1] + (1 - g[t]) * u[t] with h[-1] = s.
Given G[t] = dL/dh[t] from the layers above, the adjoint

    lam[t] = G[t] + g[t+1] * lam[t+1]        (lam past the last step is 0)

is the total gradient reaching h[t], and

    dL/du[t] = (1 - g[t]) * lam[t]
    dL/dg[t] = lam[t] * (h[t-1] - u[t])
    dL/ds    = g[0] * lam[0].

A reverse scan (h[t] = g[t] * h[t+1] + (1 - g[t]) * u[t], h[T] = s) is the same
problem with time flipped; the helper flips views (negative strides, no copy),
so one code path serves both directions.

`scan_backward` computes all three in one native pass (`quorvel_nn._native`, whose
contract is in `nn/scan_backward.hpp`). `scan_backward_numpy`, the reference it is
tested against, builds them from NumPy operations and the scan; how it computes the
adjoint, by the gates' layout:

- Gates constant along time (a `(D,)` or `(B, 1, D)` gate broadcast over t, the
  usual leaky-integrator case): dL/du itself obeys mu[t] = g * mu[t+1] +
  (1 - g) * G[t], which is the scan run backwards over G from a zero state, with
  no division. lam = mu / (1 - g) where g != 1; where g == 1 the adjoint is the
  reverse running sum of G, taken directly.
- Gates that vary along time: lam is a reverse scan with the gates shifted by
  one step, a[t] = g[t+1] (a[T-1] = 0), over w[t] = G[t] / (1 - a[t]), since the
  scan multiplies its input by (1 - a[t]) again. Where some a[t] == 1, or a
  quotient would overflow, the adjoint is taken by a float32 loop over t
  (vectorised over B and D), which needs no division.

Every route is the true gradient of the recurrence evaluated in float32; the
rounding differs from a float64 reference by about what float32 arithmetic over
the same steps gives. Results come back in float32, each gradient reduced to
the shape of the argument it belongs to (summed over broadcast axes), as
autograd frameworks expect.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

import quorvel
from quorvel_nn import _native

FloatArray = NDArray[np.float32]

__all__ = ["ScanGradients", "scan", "scan_backward", "scan_backward_numpy"]


class ScanGradients(NamedTuple):
    """dL/dg, dL/du and dL/ds, each shaped like the argument it belongs to."""

    gate: FloatArray
    inputs: FloatArray
    initial: FloatArray


# The array kinds taken as numbers: booleans, integers and floats. Strings (which NumPy would parse),
# objects (None read as NaN), datetimes and complex numbers are refused, not guessed at.
_NUMERIC_KINDS = frozenset("biuf")


def _as_float32(value: ArrayLike, name: str) -> FloatArray:
    """`value` as float32, refused with a TypeError naming it unless it is numbers."""
    array = np.asarray(value)
    if array.dtype.kind not in _NUMERIC_KINDS:
        raise TypeError(f"{name} must be a number or an array of numbers, got {type(value).__name__}"
                        + (f" of dtype {array.dtype}" if isinstance(value, np.ndarray) else f" {value!r:.60}"))
    return array.astype(np.float32, copy=False)


def _check_spikes(array: FloatArray, name: str, order: str) -> None:
    """Refuses a forward's spikes unless every one is 0.0 or 1.0: anything else is another of the
    states passed in its place."""
    binary = (array == 0) | (array == 1)
    if not binary.all():
        at = tuple(int(i) for i in np.argwhere(~binary)[0])
        raise ValueError(f"{name} must hold the forward's spikes, 0.0 or 1.0, got {float(array[at]):g} at {at}: "
                         f"pass the states in the order the forward returns them, {order}")


def _gradient(value: ArrayLike | None, shape: tuple[int, ...], name: str) -> FloatArray | None:
    """An upstream gradient broadcast to `shape`, or None where it was not given."""
    return None if value is None else _broadcast(_as_float32(value, name), shape, name)


def _sequences(inputs: ArrayLike, name: str = "inputs") -> FloatArray:
    array = _as_float32(inputs, name)
    if array.ndim != 3:
        raise ValueError(
            f"{name} must be a (B, T, D) array, got {array.ndim} dimension(s) of shape {array.shape}"
            + (f"; for a single sequence pass {name}[None]" if array.ndim == 2 else "")
        )
    return array


# What a shape mismatch most often means: time-major data passed as (B, T, D).
_LAYOUT_HINT = "; the inputs are read as (B, T, D), so time-major [T, B, D] inputs go in as inputs.transpose(1, 0, 2)"


def _broadcast(value: FloatArray, shape: tuple[int, ...], name: str) -> FloatArray:
    try:
        return np.broadcast_to(value, shape)
    except ValueError:
        raise ValueError(f"{name} of shape {value.shape} does not broadcast to {shape}{_LAYOUT_HINT}") from None


def scan(gate: ArrayLike, inputs: ArrayLike, initial: ArrayLike, reverse: bool = False) -> FloatArray:
    """The forward scan, with `gate` and `initial` broadcast to `(B, T, D)` and `(B, D)`.

    Broadcasting makes zero-stride views, which the scan reads in place.
    """
    u = _sequences(inputs)
    batch, _, features = u.shape
    g = _broadcast(_as_float32(gate, "gate"), u.shape, "gate")
    s = _broadcast(_as_float32(initial, "initial"), (batch, features), "initial")
    merged = _time_major_rows(u, g)
    if merged is not None:
        input_rows, gate_rows = merged
        rows = quorvel.fast_associative_scan(gate_rows, input_rows, _merge_state(s), reverse=reverse)
        return _split_rows(rows, u.shape)
    return quorvel.fast_associative_scan(g, u, s, reverse=reverse)


def _backward_arguments(
    gate: ArrayLike, inputs: ArrayLike, initial: ArrayLike, states: ArrayLike, grad_states: ArrayLike
) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray, FloatArray, FloatArray]:
    """The gate and initial state as given, and the five arrays of a backward pass broadcast to
    (B, T, D) and (B, D): inputs, gate, initial state, states, dL/dstates."""
    gate_array, initial_array = _as_float32(gate, "gate"), _as_float32(initial, "initial")
    u = _sequences(inputs)
    shape = u.shape
    g = _broadcast(gate_array, shape, "gate")
    s = _broadcast(initial_array, (shape[0], shape[2]), "initial")
    h = _broadcast(_as_float32(states, "states"), shape, "states")
    upstream = _broadcast(_as_float32(grad_states, "grad_states"), shape, "grad_states")
    return gate_array, initial_array, u, g, s, h, upstream


def scan_backward(
    gate: ArrayLike,
    inputs: ArrayLike,
    initial: ArrayLike,
    states: ArrayLike,
    grad_states: ArrayLike,
    reverse: bool = False,
    *,
    gate_gradient: bool = True,
) -> ScanGradients:
    """Gradients of a loss with respect to the scan's three arguments, in one native pass.

    `states` is the forward result `scan(gate, inputs, initial, reverse)` and
    `grad_states` is dL/dstates, both `(B, T, D)` or broadcastable to it. The pass reads
    the arrays in place (time-major ones included) and allocates no array of the problem's
    size but its results: dL/dinputs in the inputs' order of memory, and dL/dgate summed over
    the axes the gate was broadcast along as it goes, so a `(D,)` gate's gradient is never a
    `(B, T, D)` array. With `gate_gradient=False` the gate's gradient is not computed and comes back
    as zeros.

    For gates constant in time and finite, dL/dinputs is bit for bit the reverse scan
    `fast_associative_scan(g, grad_states, 0, reverse=not reverse)`; the gate's gradient is
    summed in float64 and rounded once (the order is stated in `nn/scan_backward.hpp`).
    `scan_backward_numpy` computes the same gradients from NumPy operations and the scan.
    """
    gate_array, initial_array, u, g, s, h, upstream = _backward_arguments(gate, inputs, initial, states, grad_states)
    gate_extents = (1,) * (3 - gate_array.ndim) + gate_array.shape if gate_gradient else None
    grad_g, grad_u, grad_s = _native.scan_backward(
        g, u, s, h, upstream, bool(reverse), gate_extents, _is_time_major(u)
    )
    return ScanGradients(
        grad_g.reshape(gate_array.shape) if grad_g is not None else np.zeros(gate_array.shape, np.float32),
        grad_u,
        _sum_to_shape(grad_s, initial_array.shape),
    )


def scan_backward_numpy(
    gate: ArrayLike,
    inputs: ArrayLike,
    initial: ArrayLike,
    states: ArrayLike,
    grad_states: ArrayLike,
    reverse: bool = False,
    *,
    gate_gradient: bool = True,
) -> ScanGradients:
    """`scan_backward` built from NumPy operations and the scan itself: the reference
    that the native pass is tested against.

    `states` is the forward result `scan(gate, inputs, initial, reverse)` and
    `grad_states` is dL/dstates, both `(B, T, D)` or broadcastable to it. With
    `gate_gradient=False` the gate's gradient, the one costly beyond the adjoint
    scan, is not computed and comes back as zeros.
    """
    gate_array, initial_array, u, g, s, h, upstream = _backward_arguments(gate, inputs, initial, states, grad_states)
    shape = u.shape
    batch, steps, features = shape
    if steps == 0 or batch * features == 0:
        zeros = np.zeros(shape, np.float32)
        return ScanGradients(
            _sum_to_shape(zeros, gate_array.shape),
            zeros,
            _sum_to_shape(np.zeros((batch, features), np.float32), initial_array.shape),
        )
    merged = _time_major_rows(u, g, h, upstream)
    if merged is not None:
        u, g, h, upstream = merged
        s = _merge_state(s)
    if reverse:
        # Walking the flipped views forwards is walking the originals backwards.
        g, u, h, upstream = (_flip_time(a) for a in (g, u, h, upstream))
    # A gate given once for all steps ((D,), (B, 1, D), ...) needs only its
    # gradient summed over t, which spares the full adjoint.
    summed_over_time = gate_array.ndim < 2 or gate_array.shape[-2] == 1

    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        if steps == 1 or g.strides[1] == 0:
            grad_u, grad_g, adjoint_first = _constant_gates(
                g, u, h, s, upstream, gate_gradient, summed_over_time, flipped=reverse
            )
        else:
            grad_u, grad_g, adjoint_first = _varying_gates(g, u, h, s, upstream, gate_gradient)
        grad_s = np.multiply(g[:, 0, :], adjoint_first)

    if reverse:
        grad_u = _flip_time(grad_u)
        if grad_g.shape[1] == steps:
            grad_g = _flip_time(grad_g)
    if merged is not None:
        grad_u = _split_rows(grad_u, shape)
        grad_g = _split_rows(grad_g, (batch, grad_g.shape[1], features))
        grad_s = grad_s.reshape(batch, features)
    return ScanGradients(
        _sum_to_shape(grad_g, gate_array.shape) if gate_gradient else np.zeros(gate_array.shape, np.float32),
        grad_u,
        _sum_to_shape(grad_s, initial_array.shape),
    )


def _flip_time(array: FloatArray) -> FloatArray:
    return array[:, ::-1, :]


# Time-major arrays: memory ordered [T, B, D], seen as (B, T, D) through a
# transposed view, as SNN libraries and `tensor.transpose(0, 1)` hand them over.
# Their memory is also a C-ordered (1, T, B*D) array: the same recurrence, each
# (b, d) pair one feature of a single row. Scanning that keeps every array of
# the call in one layout (results time-major too), so that no operation reads
# one layout while writing another.


def _time_major_rows(inputs: FloatArray, *others: FloatArray) -> tuple[FloatArray, ...] | None:
    """(1, T, B*D) views of `inputs` and `others` if `inputs` is time-major and each
    other array is time-major or constant along t; else None."""
    batch, steps, features = inputs.shape
    if steps < 2 or not _is_time_major(inputs):
        return None
    merged = [_row_view(inputs)]
    for array in others:
        if _is_time_major(array):
            merged.append(_row_view(array))
        elif array.strides[1] == 0:
            # Constant along t: B*D values, laid out as the rows want them.
            once = np.ascontiguousarray(array[:, 0, :]).reshape(1, 1, batch * features)
            merged.append(np.broadcast_to(once, (1, steps, batch * features)))
        else:
            return None
    return tuple(merged)


def _is_time_major(array: FloatArray) -> bool:
    batch, _, features = array.shape
    item = array.itemsize
    return array.strides[2] == item and array.strides[0] == features * item and array.strides[1] == batch * features * item


def _row_view(array: FloatArray) -> FloatArray:
    batch, steps, features = array.shape
    rows: FloatArray = np.lib.stride_tricks.as_strided(
        array, (1, steps, batch * features), (0, array.strides[1], array.itemsize), writeable=False
    )
    return rows


def _merge_state(state: FloatArray) -> FloatArray:
    return np.ascontiguousarray(state).reshape(1, -1)


def _split_rows(rows: FloatArray, shape: tuple[int, int, int]) -> FloatArray:
    """The (B, T, D) view of (1, T, B*D) rows: time-major memory."""
    batch, steps, features = shape
    return rows.reshape(steps, batch, features).transpose(1, 0, 2)


def _previous_minus_input(h: FloatArray, u: FloatArray, s: FloatArray) -> FloatArray:
    """h[t-1] - u[t] for a forward scan, with h[-1] = s: what dL/dg[t] multiplies the adjoint by."""
    difference = np.empty(u.shape, np.float32)
    np.subtract(s, u[:, 0, :], out=difference[:, 0, :])
    np.subtract(h[:, :-1, :], u[:, 1:, :], out=difference[:, 1:, :])
    return difference


def _constant_gates(
    g: FloatArray, u: FloatArray, h: FloatArray, s: FloatArray, upstream: FloatArray,
    gate_gradient: bool, summed_over_time: bool, flipped: bool,
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """dL/du, dL/dg (per step, or summed over t as (B, 1, D)) and lam[0] for gates constant in time.

    dL/du = (1 - g) * lam obeys the scan's own recurrence backwards, so it is one
    reverse scan of the upstream gradient; lam = dL/du / (1 - g) wherever g != 1.
    Where g == 1 the adjoint is the reverse running sum of the upstream gradient.
    `flipped` says that the arrays are time-flipped views of a reverse scan's.
    """
    batch, steps, features = g.shape
    zero = np.zeros((batch, features), np.float32)
    if flipped:
        # Scanning the originals forwards leaves dL/du in the caller's order of memory.
        grad_u = _flip_time(quorvel.fast_associative_scan(_flip_time(g), _flip_time(upstream), zero))
    else:
        grad_u = quorvel.fast_associative_scan(g, upstream, zero, reverse=True)
    complement = np.subtract(np.float32(1), g[:, 0, :])
    held_rows, held_features = np.nonzero(complement == 0)
    adjoint_first = np.divide(grad_u[:, 0, :], complement)
    held_adjoint = np.empty((0, steps), np.float32)
    if held_rows.size:
        held_adjoint = np.cumsum(upstream[held_rows, ::-1, held_features], axis=1, dtype=np.float32)[:, ::-1]
        adjoint_first[held_rows, held_features] = held_adjoint[:, 0]
    if not gate_gradient:
        return grad_u, np.zeros((batch, 1, features), np.float32), adjoint_first
    difference = _previous_minus_input(h, u, s)
    if summed_over_time:
        summed = np.einsum("btd,btd->bd", grad_u, difference)
        np.divide(summed, complement, out=summed)
        if held_rows.size:
            summed[held_rows, held_features] = np.einsum("kt,kt->k", held_adjoint, difference[held_rows, :, held_features])
        return grad_u, summed[:, None, :], adjoint_first
    adjoint = np.divide(grad_u, complement[:, None, :])
    if held_rows.size:
        adjoint[held_rows, :, held_features] = held_adjoint
    return grad_u, np.multiply(adjoint, difference, out=difference), adjoint_first


def _varying_gates(
    g: FloatArray, u: FloatArray, h: FloatArray, s: FloatArray, upstream: FloatArray, gate_gradient: bool
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """dL/du, dL/dg and lam[0] for gates that change along time."""
    adjoint = _adjoint_varying_gates(g, upstream)
    grad_u = np.multiply(np.subtract(np.float32(1), g), adjoint)
    if not gate_gradient:
        return grad_u, np.zeros((g.shape[0], 1, g.shape[2]), np.float32), adjoint[:, 0, :]
    difference = _previous_minus_input(h, u, s)
    return grad_u, np.multiply(adjoint, difference, out=difference), adjoint[:, 0, :]


def _adjoint_varying_gates(g: FloatArray, upstream: FloatArray) -> FloatArray:
    """lam by a reverse scan over shifted gates, or by the loop where a step would divide by zero."""
    batch, steps, features = g.shape
    shifted = np.empty(g.shape, np.float32)
    shifted[:, :-1, :] = g[:, 1:, :]
    shifted[:, -1, :] = 0
    complement = np.subtract(np.float32(1), shifted)
    adjoint: FloatArray | None = None
    if not (complement == 0).any():
        weighted = np.divide(upstream, complement)  # may overflow: checked next (scan_backward silences the warning)
        if np.array_equal(np.isfinite(weighted), np.isfinite(upstream)):
            zero = np.zeros((batch, features), np.float32)
            adjoint = quorvel.fast_associative_scan(shifted, weighted, zero, reverse=True)
    if adjoint is None:
        adjoint = _adjoint_by_loop(g, upstream)
    return adjoint


def _adjoint_by_loop(g: FloatArray, upstream: FloatArray) -> FloatArray:
    """lam[t] = G[t] + g[t+1] * lam[t+1], one float32 step at a time."""
    steps = g.shape[1]
    adjoint = np.empty(g.shape, np.float32)
    adjoint[:, -1, :] = upstream[:, -1, :]
    for t in range(steps - 2, -1, -1):
        np.add(upstream[:, t, :], np.multiply(g[:, t + 1, :], adjoint[:, t + 1, :]), out=adjoint[:, t, :])
    return adjoint


def _sum_to_shape(full: FloatArray, shape: tuple[int, ...]) -> FloatArray:
    """Sums `full` over the axes that broadcasting to it added or stretched."""
    leading = full.ndim - len(shape)
    axes = tuple(range(leading)) + tuple(
        leading + i for i, extent in enumerate(shape) if extent == 1 and full.shape[leading + i] != 1
    )
    reduced = full.sum(axis=axes, dtype=np.float32) if axes else full
    return np.ascontiguousarray(reduced, dtype=np.float32).reshape(shape)
