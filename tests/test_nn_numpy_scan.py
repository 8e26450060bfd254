"""The NumPy layer of quorvel_nn (scan, scan_backward) against float64 references."""

import numpy as np
import pytest

from adjoint_reference import adjoint64, finite_differences, forward64
from scan_reference import assert_bits_equal

from quorvel import fast_associative_scan
from quorvel_nn import numpy_scan, scan, scan_backward
from quorvel_nn.numpy_scan import scan_backward_numpy

pytestmark = pytest.mark.kernels

# The native pass and the NumPy route it is held against: every test of the
# gradients' values runs on both.
BACKWARDS = pytest.mark.parametrize("backward", [scan_backward, scan_backward_numpy], ids=["native", "numpy"])


def reduce_to(full, shape):
    """Sums a full-shape float64 gradient over the axes its argument was broadcast along."""
    leading = full.ndim - len(shape)
    full = full.sum(axis=tuple(range(leading)))
    axes = tuple(i for i, extent in enumerate(shape) if extent == 1 and full.shape[i] != 1)
    return full.sum(axis=axes, keepdims=True).reshape(shape)


def problem(shape, gate_shape, seed, time_major=False):
    rng = np.random.default_rng(seed)
    batch, steps, features = shape
    gate = rng.uniform(0.05, 0.98, gate_shape).astype(np.float32)
    initial = rng.standard_normal((batch, features)).astype(np.float32)
    if time_major:
        # [T, B, D] storage seen as (B, T, D) through a transposed view, as SNN libraries keep it.
        inputs, upstream = (
            rng.standard_normal((steps, batch, features)).astype(np.float32).transpose(1, 0, 2) for _ in range(2)
        )
    else:
        inputs, upstream = (rng.standard_normal(shape).astype(np.float32) for _ in range(2))
    return gate, inputs, initial, upstream


GATE_SHAPES = {
    "per-feature (D,)": lambda b, t, d: (d,),
    "per-row (B, 1, D)": lambda b, t, d: (b, 1, d),
    "time-varying (B, T, D)": lambda b, t, d: (b, t, d),
}


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_float64_adjoint_matches_finite_differences(gate_kind, reverse):
    """The formulas themselves, all in float64: the adjoint loop against central differences."""
    shape = (2, 5, 3)
    gate, inputs, initial, upstream = (
        np.asarray(a, np.float64) for a in problem(shape, GATE_SHAPES[gate_kind](*shape), seed=1)
    )
    numeric_g, numeric_u, numeric_s = finite_differences(gate, inputs, initial, upstream, reverse)
    grad_g, grad_u, grad_s = adjoint64(gate, inputs, initial, upstream, reverse)
    np.testing.assert_allclose(grad_g, numeric_g, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(grad_u, numeric_u, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(grad_s, numeric_s, rtol=1e-6, atol=1e-8)


def assert_gradients_close(actual, gate, inputs, initial, upstream, reverse, tolerance):
    grad_g, grad_u, grad_s = adjoint64(gate, inputs, initial, upstream, reverse)
    expected = (reduce_to(grad_g, np.shape(gate)), grad_u, reduce_to(grad_s, np.shape(initial)))
    for name, got, want in zip(("gate", "inputs", "initial"), actual, expected):
        assert got.dtype == np.float32, name
        assert got.shape == want.shape, name
        scale = np.abs(want).max(initial=1.0)
        np.testing.assert_allclose(got, want, rtol=tolerance, atol=tolerance * scale, err_msg=name)


@BACKWARDS
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_helper_matches_finite_differences(backward, gate_kind, reverse):
    shape = (3, 6, 4)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=2)
    states = scan(gate, inputs, initial, reverse)
    got = backward(gate, inputs, initial, states, upstream, reverse)
    numeric_g, numeric_u, numeric_s = finite_differences(gate, inputs, initial, upstream.astype(np.float64), reverse)
    np.testing.assert_allclose(got.gate, reduce_to(numeric_g, gate.shape), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(got.inputs, numeric_u, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(got.initial, numeric_s, rtol=1e-4, atol=1e-5)


@BACKWARDS
@pytest.mark.parametrize("time_major", [False, True], ids=["c-order", "time-major"])
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_helper_matches_float64_adjoint_on_larger_problems(backward, gate_kind, reverse, time_major):
    shape = (8, 300, 33)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=3, time_major=time_major)
    states = scan(gate, inputs, initial, reverse)
    # The scan itself is exact: the same bits as scanning a C-ordered copy.
    np.testing.assert_array_equal(states, scan(gate, np.ascontiguousarray(inputs), initial, reverse))
    np.testing.assert_allclose(states, forward64(gate, inputs, initial, reverse), rtol=1e-5, atol=1e-5)
    got = backward(gate, inputs, initial, states, upstream, reverse)
    assert_gradients_close(got, gate, inputs, initial, upstream, reverse, tolerance=2e-4)
    if time_major and gate_kind != "time-varying (B, T, D)":
        # Time-major inputs with a gate constant in time: time-major results, read and written in one layout.
        assert states.transpose(1, 0, 2).flags.c_contiguous
        assert got.inputs.transpose(1, 0, 2).flags.c_contiguous


@BACKWARDS
def test_broadcast_upstream_gradient_and_state(backward):
    """A loss on the mean over time sends a zero-stride dL/dh; a scalar initial state broadcasts."""
    shape = (4, 50, 6)
    gate, inputs, _, _ = problem(shape, (6,), seed=4)
    upstream = np.broadcast_to(np.float32(1 / 50), shape)
    states = scan(gate, inputs, 0.0)
    got = backward(gate, inputs, 0.0, states, upstream)
    assert got.initial.shape == ()
    assert_gradients_close(got, gate, inputs, np.float32(0), upstream, False, tolerance=1e-4)


@BACKWARDS
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_gates_of_exactly_one_give_the_right_finite_gradient(backward, gate_kind, reverse):
    """g == 1 holds the state: its adjoint is a running sum, where a division by 1 - g would give NaN."""
    shape = (3, 40, 5)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=5)
    gate[..., 1] = 1.0
    if gate.ndim == 3 and gate.shape[1] > 1:
        gate[0, ::7, 3] = 1.0
    states = scan(gate, inputs, initial, reverse)
    got = backward(gate, inputs, initial, states, upstream, reverse)
    assert all(np.isfinite(part).all() for part in got)
    assert_gradients_close(got, gate, inputs, initial, upstream, reverse, tolerance=1e-4)


def test_quotient_that_would_overflow_takes_the_loop():
    shape = (2, 6, 3)
    gate, inputs, initial, upstream = problem(shape, shape, seed=6)
    gate[:, 2, :] = np.nextafter(np.float32(1), np.float32(0))  # 1 - g = 2**-24
    upstream[:, 1, :] = 1e32  # over float32 range once divided by 2**-24
    got = scan_backward_numpy(gate, inputs, initial, scan(gate, inputs, initial), upstream)
    assert all(np.isfinite(part).all() for part in got)
    assert_gradients_close(got, gate, inputs, initial, upstream, False, tolerance=1e-5)


@pytest.mark.parametrize("gate_kind", ["per-feature (D,)", "per-row (B, 1, D)", "time-varying (B, T, D)"])
def test_gates_without_ones_take_the_scan_not_the_loop(gate_kind, monkeypatch):
    def refuse(*_):
        raise AssertionError("took the loop")

    monkeypatch.setattr(numpy_scan, "_adjoint_by_loop", refuse)
    shape = (4, 64, 8)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=7)
    scan_backward_numpy(gate, inputs, initial, scan(gate, inputs, initial), upstream)


@BACKWARDS
@pytest.mark.parametrize("shape", [(0, 5, 3), (2, 0, 3), (2, 5, 0)])
def test_empty_problems_give_zero_gradients_of_the_right_shapes(backward, shape):
    gate = np.full(shape[2], 0.5, np.float32)
    inputs = np.ones(shape, np.float32)
    initial = np.ones((shape[0], shape[2]), np.float32)
    got = backward(gate, inputs, initial, scan(gate, inputs, initial), np.ones(shape, np.float32))
    assert (got.gate.shape, got.inputs.shape, got.initial.shape) == (gate.shape, shape, initial.shape)
    assert not any(part.any() for part in got)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: scan(np.ones(3), np.ones((2, 3)), 0.0), "must be a (B, T, D) array"),
        (lambda: scan(np.ones(4), np.ones((2, 5, 3)), 0.0), "gate of shape (4,) does not broadcast to (2, 5, 3)"),
        (lambda: scan(0.5, np.ones((2, 5, 3)), np.ones(2)), "initial of shape (2,) does not broadcast to (2, 3)"),
        (
            lambda: scan_backward(0.5, np.ones((2, 5, 3)), 0.0, np.ones((2, 5, 3)), np.ones((2, 4, 3))),
            "grad_states of shape (2, 4, 3) does not broadcast",
        ),
    ],
)
def test_mismatched_shapes_raise_value_error(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert message in str(error.value)


@BACKWARDS
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_gate_given_as_a_zero_stride_view_gets_a_gradient_per_step(backward, reverse):
    """np.broadcast_to(gate, (B, T, D)) is constant in time in memory, but it has B*T*D elements,
    each with its own gradient; a dense copy of it must get the same gradients."""
    shape = (3, 30, 4)
    gate, inputs, initial, upstream = problem(shape, (4,), seed=8)
    gate[2] = 1.0
    view = np.broadcast_to(gate, shape)
    states = scan(view, inputs, initial, reverse)
    got = backward(view, inputs, initial, states, upstream, reverse)
    dense = backward(view.copy(), inputs, initial, states, upstream, reverse)
    assert got.gate.shape == shape
    for mine, theirs in zip(got, dense):
        np.testing.assert_allclose(mine, theirs, rtol=1e-5, atol=1e-6)
    assert_gradients_close(got, view, inputs, initial, upstream, reverse, tolerance=1e-4)


@BACKWARDS
def test_gate_gradient_can_be_skipped(backward):
    shape = (2, 20, 3)
    gate, inputs, initial, upstream = problem(shape, (3,), seed=9)
    states = scan(gate, inputs, initial)
    full = backward(gate, inputs, initial, states, upstream)
    partial = backward(gate, inputs, initial, states, upstream, gate_gradient=False)
    assert partial.gate.shape == gate.shape and not partial.gate.any()
    np.testing.assert_array_equal(partial.inputs, full.inputs)
    np.testing.assert_array_equal(partial.initial, full.initial)


# The native pass, bit for bit against its contract (nn/scan_backward.hpp),
# computed here one NumPy float32 operation at a time.


def sequential_sums(values, rows, features):
    """float64 sums from -0.0 of a (B, D) array into (rows, features), in the order of (b, d)."""
    sums = np.full((rows, features), -0.0)
    for b in range(values.shape[0]):
        for d in range(values.shape[1]):
            sums[b if rows > 1 else 0, d if features > 1 else 0] += values[b, d]
    return sums


def reference_backward32(gate, inputs, initial, states, upstream, reverse, gate_extents):
    """(dL/dg at gate_extents, dL/du, dL/ds) as the native pass defines them."""
    batch, steps, features = inputs.shape
    g = np.broadcast_to(np.asarray(gate, np.float32), inputs.shape)
    s = np.broadcast_to(np.asarray(initial, np.float32), (batch, features))
    one = np.float32(1)
    order = list(range(steps)) if reverse else list(range(steps - 1, -1, -1))
    direction = 1 if reverse else -1
    scan_recurrence = (steps == 1 or g.strides[1] == 0) and bool(np.isfinite(g[:, 0, :]).all())
    grad_u = np.empty(inputs.shape, np.float32)
    terms = np.empty(inputs.shape, np.float32)
    adjoint = None
    carried = np.zeros((batch, features), np.float32)
    for i, t in enumerate(order):
        adjoint = upstream[:, t].copy() if i == 0 else upstream[:, t] + g[:, t - direction] * adjoint
        complement = one - g[:, t]
        if scan_recurrence:
            carried = g[:, t] * carried + complement * upstream[:, t]
            grad_u[:, t] = carried
        else:
            grad_u[:, t] = complement * adjoint
        before = t + direction
        previous = states[:, before] if 0 <= before < steps else s
        terms[:, t] = adjoint * (previous - inputs[:, t])
    grad_s = g[:, order[-1]] * adjoint
    rows, gate_steps, gate_features = gate_extents
    if gate_extents == inputs.shape:
        return terms, grad_u, grad_s
    grad_g = np.empty(gate_extents, np.float32)
    if gate_steps == steps:
        for t in range(steps):
            grad_g[:, t, :] = sequential_sums(terms[:, t].astype(np.float64), rows, gate_features)
    else:
        chains = np.full((batch, features), -0.0)
        for t in order:
            chains = chains + terms[:, t].astype(np.float64)
        grad_g[:, 0, :] = sequential_sums(chains, rows, gate_features)
    return grad_g, grad_u, grad_s


NATIVE_GATES = {
    "scalar": lambda b, t, d: (),
    "per-feature": lambda b, t, d: (d,),
    "per-row": lambda b, t, d: (b, 1, d),
    "per-step": lambda b, t, d: (1, t, d),
    "per-row and step": lambda b, t, d: (b, t, 1),
    "per-step only": lambda b, t, d: (1, t, 1),
    "per-row only": lambda b, t, d: (b, 1, 1),
    "time-varying": lambda b, t, d: (b, t, d),
}

NATIVE_LAYOUTS = {
    "c-order": lambda a: a,
    "time-major": lambda a: np.ascontiguousarray(a.transpose(1, 0, 2)).transpose(1, 0, 2),
    "features strided": lambda a: np.repeat(a, 2, axis=2)[:, :, ::2],
}


@pytest.mark.parametrize("layout", NATIVE_LAYOUTS)
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", NATIVE_GATES)
@pytest.mark.parametrize("shape", [(3, 7, 9), (1, 5, 6), (4, 1, 3)], ids=str)
def test_native_backward_is_its_contract_bit_for_bit(shape, gate_kind, reverse, layout):
    gate, inputs, initial, upstream = problem(shape, NATIVE_GATES[gate_kind](*shape), seed=sum(shape))
    gate.reshape(-1)[::5] = 1.0  # held states: a running sum of the adjoint
    gate.reshape(-1)[1::7] = 0.0
    inputs, upstream = (NATIVE_LAYOUTS[layout](a) for a in (inputs, upstream))
    states = scan(gate, inputs, initial, reverse)
    got = scan_backward(gate, inputs, initial, states, upstream, reverse)
    extents = (1,) * (3 - gate.ndim) + gate.shape
    grad_g, grad_u, grad_s = reference_backward32(gate, inputs, initial, states, upstream, reverse, extents)
    assert_bits_equal(got.gate, grad_g.reshape(gate.shape))
    assert_bits_equal(got.inputs, grad_u)
    assert_bits_equal(got.initial, grad_s)


@pytest.mark.parametrize("time_major", [False, True], ids=["c-order", "time-major"])
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", ["per-feature", "per-row", "zero-stride view"])
def test_native_grad_inputs_is_the_reverse_scan_for_gates_constant_in_time(gate_kind, reverse, time_major):
    shape = (5, 40, 12)
    gate_shape = (shape[0], 1, shape[2]) if gate_kind == "per-row" else (shape[2],)
    gate, inputs, initial, upstream = problem(shape, gate_shape, seed=11, time_major=time_major)
    if gate_kind == "zero-stride view":
        gate = np.broadcast_to(gate, shape)
    states = scan(gate, inputs, initial, reverse)
    native = scan_backward(gate, inputs, initial, states, upstream, reverse)
    by_numpy = scan_backward_numpy(gate, inputs, initial, states, upstream, reverse)
    zero = np.zeros((shape[0], shape[2]), np.float32)
    assert_bits_equal(native.inputs, fast_associative_scan(np.broadcast_to(gate, shape), upstream, zero, not reverse))
    assert_bits_equal(native.inputs, by_numpy.inputs)
    if time_major:
        assert native.inputs.transpose(1, 0, 2).flags.c_contiguous


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", ["per-feature", "time-varying"])
@pytest.mark.parametrize("special", [np.inf, -np.inf, np.nan, 1.0, 0.0, 1e30])
def test_native_backward_has_no_nan_that_the_float64_adjoint_lacks(special, gate_kind, reverse):
    shape = (3, 12, 4)
    gate, inputs, initial, upstream = problem(shape, NATIVE_GATES[gate_kind](*shape), seed=12)
    gate.reshape(-1)[2] = special
    inputs[1, 4, 2] = special if np.isfinite(special) else inputs[1, 4, 2]
    with np.errstate(all="ignore"):
        states = scan(gate, inputs, initial, reverse)
        got = scan_backward(gate, inputs, initial, states, upstream, reverse)
        grad_g, grad_u, grad_s = adjoint64(gate, inputs, initial, upstream, reverse)
        expected = (reduce_to(grad_g, gate.shape), grad_u, grad_s)
    for name, mine, reference in zip(("gate", "inputs", "initial"), got, expected):
        assert not (np.isnan(mine) & ~np.isnan(reference)).any(), name


@pytest.mark.parametrize(
    "change, message",
    [
        ({"inputs": np.ones((2, 5), np.float32)}, "inputs must have 3 dimensions (B, T, D), got shape (2, 5)"),
        ({"gate": np.ones((2, 4, 3), np.float32)}, "gate has shape (2, 4, 3), expected (2, 5, 3)"),
        ({"initial": np.ones((3,), np.float32)}, "initial has shape (3,), expected (2, 3)"),
        ({"states": np.ones((2, 5, 4), np.float32)}, "states has shape (2, 5, 4), expected (2, 5, 3)"),
        ({"grad_states": np.ones((1, 5, 3), np.float32)}, "grad_states has shape (1, 5, 3), expected (2, 5, 3)"),
        ({"gate_shape": (1, 2, 3)}, "gate_shape must give, on each axis, 1 or the extent of inputs, got 2 on axis 1"),
    ],
    ids=["2-d inputs", "gate", "initial", "states", "grad_states", "gate_shape"],
)
def test_native_pass_checks_every_array_it_reads(change, message):
    """The extension is the package's own, but no call from Python may read out of bounds."""
    from quorvel_nn import _native

    arguments = {
        "gate": np.full((2, 5, 3), 0.5, np.float32),
        "inputs": np.ones((2, 5, 3), np.float32),
        "initial": np.zeros((2, 3), np.float32),
        "states": np.ones((2, 5, 3), np.float32),
        "grad_states": np.ones((2, 5, 3), np.float32),
        "reverse": False,
        "gate_shape": (1, 1, 3),
        "time_major": False,
    }
    with pytest.raises(ValueError) as raised:
        _native.scan_backward(**{**arguments, **change})
    assert message in str(raised.value)
