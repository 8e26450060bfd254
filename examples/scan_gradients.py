"""Exact gradients through `quorvel.fast_associative_scan`, built from the scan itself.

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

How the adjoint is computed, by the gates' layout:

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

FloatArray = NDArray[np.float32]

__all__ = ["ScanGradients", "scan", "scan_backward"]


class ScanGradients(NamedTuple):
    """dL/dg, dL/du and dL/ds, each shaped like the argument it belongs to."""

    gate: FloatArray
    inputs: FloatArray
    initial: FloatArray


def _as_float32(value: ArrayLike) -> FloatArray:
    return np.asarray(value, dtype=np.float32)


def _sequences(inputs: ArrayLike) -> FloatArray:
    array = _as_float32(inputs)
    if array.ndim != 3:
        raise ValueError(f"inputs must be a (B, T, D) array, got {array.ndim} dimension(s) of shape {array.shape}")
    return array


def _broadcast(value: FloatArray, shape: tuple[int, ...], name: str) -> FloatArray:
    try:
        return np.broadcast_to(value, shape)
    except ValueError:
        raise ValueError(f"{name} of shape {value.shape} does not broadcast to {shape}") from None


def scan(gate: ArrayLike, inputs: ArrayLike, initial: ArrayLike, reverse: bool = False) -> FloatArray:
    """The forward scan, with `gate` and `initial` broadcast to `(B, T, D)` and `(B, D)`.

    Broadcasting makes zero-stride views, which the scan reads in place.
    """
    u = _sequences(inputs)
    batch, _, features = u.shape
    g = _broadcast(_as_float32(gate), u.shape, "gate")
    s = _broadcast(_as_float32(initial), (batch, features), "initial")
    return quorvel.fast_associative_scan(g, u, s, reverse=reverse)


def scan_backward(
    gate: ArrayLike,
    inputs: ArrayLike,
    initial: ArrayLike,
    states: ArrayLike,
    grad_states: ArrayLike,
    reverse: bool = False,
) -> ScanGradients:
    """Gradients of a loss with respect to the scan's three arguments.

    `states` is the forward result `scan(gate, inputs, initial, reverse)` and
    `grad_states` is dL/dstates, both `(B, T, D)` or broadcastable to it.
    """
    gate_array, initial_array = _as_float32(gate), _as_float32(initial)
    u = _sequences(inputs)
    shape = u.shape
    batch, steps, features = shape
    g = _broadcast(gate_array, shape, "gate")
    s = _broadcast(initial_array, (batch, features), "initial")
    h = _broadcast(_as_float32(states), shape, "states")
    upstream = _broadcast(_as_float32(grad_states), shape, "grad_states")
    if steps == 0 or batch * features == 0:
        zeros = np.zeros(shape, np.float32)
        return ScanGradients(
            _sum_to_shape(zeros, gate_array.shape),
            _sum_to_shape(zeros, u.shape),
            _sum_to_shape(np.zeros((batch, features), np.float32), initial_array.shape),
        )
    if reverse:
        # Walking the flipped views forwards is walking the originals backwards.
        g, u, h, upstream = (_flip_time(a) for a in (g, u, h, upstream))

    with np.errstate(over="ignore", invalid="ignore"):
        adjoint, grad_u = _adjoint(g, upstream)
        grad_g = np.empty(shape, np.float32)
        np.multiply(adjoint[:, 0, :], np.subtract(s, u[:, 0, :]), out=grad_g[:, 0, :])
        np.multiply(adjoint[:, 1:, :], np.subtract(h[:, :-1, :], u[:, 1:, :]), out=grad_g[:, 1:, :])
        grad_s = np.multiply(g[:, 0, :], adjoint[:, 0, :])

    if reverse:
        grad_g, grad_u = _flip_time(grad_g), _flip_time(grad_u)
    return ScanGradients(
        _sum_to_shape(grad_g, gate_array.shape),
        grad_u,
        _sum_to_shape(grad_s, initial_array.shape),
    )


def _flip_time(array: FloatArray) -> FloatArray:
    return array[:, ::-1, :]


def _adjoint(g: FloatArray, upstream: FloatArray) -> tuple[FloatArray, FloatArray]:
    """lam and dL/du = (1 - g) * lam for a forward scan, as float32 (B, T, D) arrays."""
    if g.shape[1] == 1 or g.strides[1] == 0:
        return _adjoint_constant_gates(g, upstream)
    return _adjoint_varying_gates(g, upstream)


def _adjoint_constant_gates(g: FloatArray, upstream: FloatArray) -> tuple[FloatArray, FloatArray]:
    batch, _, features = g.shape
    grad_u = quorvel.fast_associative_scan(g, upstream, np.zeros((batch, features), np.float32), reverse=True)
    per_feature = g[:, :1, :]
    complement = np.subtract(np.float32(1), per_feature)
    with np.errstate(divide="ignore"):
        adjoint = np.divide(grad_u, complement)
    held = complement == 0
    if held.any():
        # g == 1 carries every later gradient unchanged: a reverse running sum.
        running = np.cumsum(upstream[:, ::-1, :], axis=1, dtype=np.float32)[:, ::-1, :]
        np.copyto(adjoint, running, where=np.broadcast_to(held, adjoint.shape))
    return adjoint, grad_u


def _adjoint_varying_gates(g: FloatArray, upstream: FloatArray) -> tuple[FloatArray, FloatArray]:
    batch, steps, features = g.shape
    shifted = np.empty(g.shape, np.float32)
    shifted[:, :-1, :] = g[:, 1:, :]
    shifted[:, -1, :] = 0
    complement = np.subtract(np.float32(1), shifted)
    adjoint: FloatArray | None = None
    if not (complement == 0).any():
        with np.errstate(over="ignore"):
            weighted = np.divide(upstream, complement)
        if np.array_equal(np.isfinite(weighted), np.isfinite(upstream)):
            zero = np.zeros((batch, features), np.float32)
            adjoint = quorvel.fast_associative_scan(shifted, weighted, zero, reverse=True)
    if adjoint is None:
        adjoint = _adjoint_by_loop(g, upstream)
    grad_u = np.multiply(np.subtract(np.float32(1), g), adjoint)
    return adjoint, grad_u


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
