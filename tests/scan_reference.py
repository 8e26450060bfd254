"""An independent float32 reference for the gated scan, one NumPy operation at a time."""

import platform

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


QUIET = np.uint32(0x00400000)

# AArch64 lets a signalling NaN operand win over a quiet one wherever it stands.
SIGNALLING_NAN_WINS = platform.machine().lower() in ("aarch64", "arm64")


def _ordered(operation, first, second):
    """One float32 operation with the machine's rule for NaN operands, whichever
    order NumPy's own loops happen to pass them in: on x86, the first operand's
    NaN if it is one, else the second's, made quiet; on AArch64 the same, but a
    signalling NaN first. A NaN made from numbers (inf - inf, 0 * inf) is the
    default NaN, which the operation itself gives."""
    first, second = np.broadcast_arrays(np.float32(first), second)
    result = np.asarray(operation(first, second, dtype=np.float32))
    bits = result.view(np.uint32).copy()
    # Later assignments win: the operands in reverse order of precedence.
    precedence = [(first, False), (second, False)]
    if SIGNALLING_NAN_WINS:
        precedence = [(first, True), (second, True), *precedence]
    for operand, signalling_only in reversed(precedence):
        operand_bits = operand.view(np.uint32)
        chosen = np.isnan(operand)
        if signalling_only:
            chosen &= (operand_bits & QUIET) == 0
        bits[chosen] = operand_bits[chosen] | QUIET
    return bits.view(np.float32)


def _step(gate, state, inputs, operation):
    carried = operation(np.multiply, gate, state)
    complement = operation(np.subtract, ONE, gate)
    admitted = operation(np.multiply, complement, inputs)
    return operation(np.add, carried, admitted)


def _plain(operation, first, second):
    return operation(first, second, dtype=np.float32)


def _apply_steps(g, u, state, result, order):
    for t in order:
        gate, inputs = g[:, t, :], u[:, t, :]
        # Without a NaN among its operands an operation is NumPy's own, and a
        # NaN operand anywhere in a step reaches its new state: a step whose
        # plain result holds no NaN needs no NaN rules, and one that does is
        # done again with them.
        new_state = _step(gate, state, inputs, _plain)
        if np.isnan(new_state).any():
            new_state = _step(gate, state, inputs, _ordered)
        state = new_state
        result[:, t, :] = state


def assert_bits_equal(actual, expected):
    """Bit-for-bit equality, the sign and payload of every NaN included."""
    assert actual.dtype == np.float32
    assert actual.shape == expected.shape
    actual_bits = np.ascontiguousarray(actual).view(np.uint32)
    expected_bits = np.ascontiguousarray(expected).view(np.uint32)
    mismatches = np.flatnonzero(actual_bits != expected_bits)
    assert mismatches.size == 0, (
        f"{mismatches.size} elements differ, first at flat index {mismatches[0]}: "
        f"{actual_bits.flat[mismatches[0]]:#010x} != {expected_bits.flat[mismatches[0]]:#010x}"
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
    if specials == "nans":
        # NaNs of both signs, quiet and signalling, with several payloads, in every input.
        payloads = np.array([0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFFD0BEEF, 0x7F800001, 0xFF812345], np.uint32)
        for array in (g, u, s0):
            picks = rng.random(array.shape) < 0.05
            array.view(np.uint32)[picks] = rng.choice(payloads, size=int(picks.sum()))
    return g, u, s0
