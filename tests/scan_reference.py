"""An independent float32 reference for the gated scan, one NumPy operation at a time."""

import numpy as np

ONE = np.float32(1.0)


def reference_scan(g_seq, u_seq, s_init, reverse=False):
    g = np.array(g_seq, dtype=np.float32)
    batch, steps, features = g.shape
    if g.size == 0:
        return np.empty(g.shape, dtype=np.float32)
    u = np.array(u_seq, dtype=np.float32)[:batch, :steps, :features]
    state = np.array(s_init, dtype=np.float32)[:batch, :features].copy()
    result = np.empty((batch, steps, features), dtype=np.float32)
    order = range(steps - 1, -1, -1) if reverse else range(steps)
    with np.errstate(all="ignore"):
        _apply_steps(g, u, state, result, order)
    return result


def _apply_steps(g, u, state, result, order):
    for t in order:
        gate = g[:, t, :]
        carried = np.multiply(gate, state, dtype=np.float32)
        complement = np.subtract(ONE, gate, dtype=np.float32)
        admitted = np.multiply(complement, u[:, t, :], dtype=np.float32)
        state = np.add(carried, admitted, dtype=np.float32)
        result[:, t, :] = state


def assert_bits_equal(actual, expected):
    """Bit-for-bit equality; NaNs match any NaN, since which operand's payload
    survives a multiply is up to the instruction, not the recurrence."""
    assert actual.dtype == np.float32
    assert actual.shape == expected.shape
    actual_nan = np.isnan(actual)
    np.testing.assert_array_equal(actual_nan, np.isnan(expected))
    actual_bits = np.where(actual_nan, 0, actual.view(np.uint32))
    expected_bits = np.where(actual_nan, 0, expected.view(np.uint32))
    mismatches = np.flatnonzero(actual_bits != expected_bits)
    assert mismatches.size == 0, (
        f"{mismatches.size} elements differ, first at flat index {mismatches[0]}: "
        f"{actual.flat[mismatches[0]]!r} != {expected.flat[mismatches[0]]!r}"
    )


def random_problem(shape, seed, specials=True):
    """Gates around [0, 1] and beyond it, inputs and states of mixed magnitude,
    with a sprinkling of infinities, NaNs, signed zeros and subnormals."""
    rng = np.random.default_rng(seed)
    batch, steps, features = shape
    g = rng.uniform(-0.25, 1.25, size=shape).astype(np.float32)
    u = (rng.standard_normal(size=shape) * 4).astype(np.float32)
    s0 = (rng.standard_normal(size=(batch, features)) * 4).astype(np.float32)
    if specials and g.size:
        pool = np.array([np.inf, -np.inf, np.nan, -0.0, 0.0, 1.0, 1e-40, -3e-39, 3e38], np.float32)
        for array in (g, u, s0):
            picks = rng.random(array.shape) < 0.004
            array[picks] = rng.choice(pool, size=int(picks.sum()))
    return g, u, s0
