"""The NumPy layer of quorvel_nn (scan, scan_backward) against float64 references."""

import numpy as np
import pytest

from quorvel_nn import numpy_scan
from adjoint_reference import adjoint64, finite_differences, forward64
from quorvel_nn import scan, scan_backward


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


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_helper_matches_finite_differences(gate_kind, reverse):
    shape = (3, 6, 4)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=2)
    states = scan(gate, inputs, initial, reverse)
    got = scan_backward(gate, inputs, initial, states, upstream, reverse)
    numeric_g, numeric_u, numeric_s = finite_differences(gate, inputs, initial, upstream.astype(np.float64), reverse)
    np.testing.assert_allclose(got.gate, reduce_to(numeric_g, gate.shape), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(got.inputs, numeric_u, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(got.initial, numeric_s, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("time_major", [False, True], ids=["c-order", "time-major"])
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_helper_matches_float64_adjoint_on_larger_problems(gate_kind, reverse, time_major):
    shape = (8, 300, 33)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=3, time_major=time_major)
    states = scan(gate, inputs, initial, reverse)
    # The scan itself is exact: the same bits as scanning a C-ordered copy.
    np.testing.assert_array_equal(states, scan(gate, np.ascontiguousarray(inputs), initial, reverse))
    np.testing.assert_allclose(states, forward64(gate, inputs, initial, reverse), rtol=1e-5, atol=1e-5)
    got = scan_backward(gate, inputs, initial, states, upstream, reverse)
    assert_gradients_close(got, gate, inputs, initial, upstream, reverse, tolerance=2e-4)
    if time_major and gate_kind != "time-varying (B, T, D)":
        # Time-major inputs with a gate constant in time: time-major results, read and written in one layout.
        assert states.transpose(1, 0, 2).flags.c_contiguous
        assert got.inputs.transpose(1, 0, 2).flags.c_contiguous


def test_broadcast_upstream_gradient_and_state():
    """A loss on the mean over time sends a zero-stride dL/dh; a scalar initial state broadcasts."""
    shape = (4, 50, 6)
    gate, inputs, _, _ = problem(shape, (6,), seed=4)
    upstream = np.broadcast_to(np.float32(1 / 50), shape)
    states = scan(gate, inputs, 0.0)
    got = scan_backward(gate, inputs, 0.0, states, upstream)
    assert got.initial.shape == ()
    assert_gradients_close(got, gate, inputs, np.float32(0), upstream, False, tolerance=1e-4)


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_gates_of_exactly_one_give_the_right_finite_gradient(gate_kind, reverse):
    """g == 1 holds the state: its adjoint is a running sum, where a division by 1 - g would give NaN."""
    shape = (3, 40, 5)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=5)
    gate[..., 1] = 1.0
    if gate.ndim == 3 and gate.shape[1] > 1:
        gate[0, ::7, 3] = 1.0
    states = scan(gate, inputs, initial, reverse)
    got = scan_backward(gate, inputs, initial, states, upstream, reverse)
    assert all(np.isfinite(part).all() for part in got)
    assert_gradients_close(got, gate, inputs, initial, upstream, reverse, tolerance=1e-4)


def test_quotient_that_would_overflow_takes_the_loop():
    shape = (2, 6, 3)
    gate, inputs, initial, upstream = problem(shape, shape, seed=6)
    gate[:, 2, :] = np.nextafter(np.float32(1), np.float32(0))  # 1 - g = 2**-24
    upstream[:, 1, :] = 1e32  # over float32 range once divided by 2**-24
    got = scan_backward(gate, inputs, initial, scan(gate, inputs, initial), upstream)
    assert all(np.isfinite(part).all() for part in got)
    assert_gradients_close(got, gate, inputs, initial, upstream, False, tolerance=1e-5)


@pytest.mark.parametrize("gate_kind", ["per-feature (D,)", "per-row (B, 1, D)", "time-varying (B, T, D)"])
def test_gates_without_ones_take_the_scan_not_the_loop(gate_kind, monkeypatch):
    def refuse(*_):
        raise AssertionError("took the loop")

    monkeypatch.setattr(numpy_scan, "_adjoint_by_loop", refuse)
    shape = (4, 64, 8)
    gate, inputs, initial, upstream = problem(shape, GATE_SHAPES[gate_kind](*shape), seed=7)
    scan_backward(gate, inputs, initial, scan(gate, inputs, initial), upstream)


@pytest.mark.parametrize("shape", [(0, 5, 3), (2, 0, 3), (2, 5, 0)])
def test_empty_problems_give_zero_gradients_of_the_right_shapes(shape):
    gate = np.full(shape[2], 0.5, np.float32)
    inputs = np.ones(shape, np.float32)
    initial = np.ones((shape[0], shape[2]), np.float32)
    got = scan_backward(gate, inputs, initial, scan(gate, inputs, initial), np.ones(shape, np.float32))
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


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_gate_given_as_a_zero_stride_view_gets_a_gradient_per_step(reverse):
    """np.broadcast_to(gate, (B, T, D)) is constant in time in memory, but it has B*T*D elements,
    each with its own gradient; a dense copy of it must get the same gradients."""
    shape = (3, 30, 4)
    gate, inputs, initial, upstream = problem(shape, (4,), seed=8)
    gate[2] = 1.0
    view = np.broadcast_to(gate, shape)
    states = scan(view, inputs, initial, reverse)
    got = scan_backward(view, inputs, initial, states, upstream, reverse)
    dense = scan_backward(view.copy(), inputs, initial, states, upstream, reverse)
    assert got.gate.shape == shape
    for mine, theirs in zip(got, dense):
        np.testing.assert_allclose(mine, theirs, rtol=1e-5, atol=1e-6)
    assert_gradients_close(got, view, inputs, initial, upstream, reverse, tolerance=1e-4)


def test_gate_gradient_can_be_skipped():
    shape = (2, 20, 3)
    gate, inputs, initial, upstream = problem(shape, (3,), seed=9)
    states = scan(gate, inputs, initial)
    full = scan_backward(gate, inputs, initial, states, upstream)
    partial = scan_backward(gate, inputs, initial, states, upstream, gate_gradient=False)
    assert partial.gate.shape == gate.shape and not partial.gate.any()
    np.testing.assert_array_equal(partial.inputs, full.inputs)
    np.testing.assert_array_equal(partial.initial, full.initial)
