"""The native LIF forward against an independent NumPy float32 loop, one operation at a time, in
snntorch's Leaky order for each reset; and its refusals."""

import numpy as np
import pytest

import quorvel_nn
from helpers import leaky_backward, leaky_forward, lif_node_backward, lif_node_forward

pytestmark = pytest.mark.kernels

F32 = np.float32


def reference_lif(currents, decay, threshold, initial, reset):
    """(B, T, D) float32 currents: membranes and spikes, one float32 operation at a time."""
    batch, steps, features = currents.shape
    decay = np.broadcast_to(np.asarray(decay, F32), (features,))
    threshold = np.broadcast_to(np.asarray(threshold, F32), (features,))
    m = np.array(initial, F32)
    membranes = np.empty(currents.shape, F32)
    spikes = np.empty(currents.shape, F32)
    with np.errstate(all="ignore"):
        for t in range(steps):
            r = (np.subtract(m, threshold, dtype=F32) > 0).astype(F32)
            x = currents[:, t, :]
            if reset == "none":
                m = np.add(np.multiply(decay, m, dtype=F32), x, dtype=F32)
            elif reset == "subtract":
                m = np.subtract(np.add(np.multiply(decay, m, dtype=F32), x, dtype=F32),
                                np.multiply(r, threshold, dtype=F32), dtype=F32)
            else:
                kept = np.multiply(np.subtract(F32(1), r, dtype=F32), m, dtype=F32)
                m = np.add(np.multiply(decay, kept, dtype=F32), x, dtype=F32)
            membranes[:, t, :] = m
            spikes[:, t, :] = (np.subtract(m, threshold, dtype=F32) > 0).astype(F32)
    return membranes, spikes


def assert_same_bits(actual, expected):
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    np.testing.assert_array_equal(np.ascontiguousarray(actual).view(np.uint32),
                                  np.ascontiguousarray(expected).view(np.uint32))


def problem(shape, seed, firing=0.2):
    rng = np.random.default_rng(seed)
    batch, _, features = shape
    currents = rng.normal(firing, 0.6, size=shape).astype(F32)
    decay = rng.uniform(0.5, 1.0, size=features).astype(F32)
    threshold = rng.uniform(0.5, 1.5, size=features).astype(F32)
    initial = rng.normal(0.0, 0.5, size=(batch, features)).astype(F32)
    return currents, decay, threshold, initial


RESETS = ["none", "subtract", "zero"]


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("shape", [(1, 1, 1), (3, 50, 7), (4, 33, 64), (2, 20, 129)], ids=str)
@pytest.mark.parametrize("per_neuron", [True, False], ids=["per-neuron", "scalar"])
def test_matches_the_float32_loop(reset, shape, per_neuron):
    currents, decay, threshold, initial = problem(shape, seed=sum(shape))
    if not per_neuron:
        decay, threshold = decay[0], threshold[0]
    membranes, spikes = leaky_forward(currents, decay, threshold, initial, reset, False)
    want_m, want_s = reference_lif(currents, decay, threshold, initial, reset)
    assert_same_bits(membranes, want_m)
    assert_same_bits(spikes, want_s)
    assert membranes.flags.c_contiguous and spikes.flags.c_contiguous


@pytest.mark.parametrize("reset", RESETS)
def test_time_major_views_in_and_out(reset):
    currents_tbd, decay, threshold, _ = problem((40, 5, 12), seed=3)
    initial = np.zeros((5, 12), F32)
    currents = currents_tbd.transpose(1, 0, 2)  # (B, T, D) view of [T, B, D] memory
    membranes, spikes = leaky_forward(currents, decay, threshold, initial, reset, True)
    want_m, want_s = reference_lif(np.ascontiguousarray(currents), decay, threshold, initial, reset)
    assert_same_bits(membranes, want_m)
    assert_same_bits(spikes, want_s)
    assert membranes.transpose(1, 0, 2).flags.c_contiguous


def test_strided_features_and_rows():
    currents, decay, threshold, initial = problem((6, 30, 20), seed=11)
    wide = np.zeros((12, 30, 40), F32)
    wide[::2, :, ::2] = currents
    view = wide[::2, :, ::2]
    membranes, spikes = leaky_forward(view, decay, threshold, initial, "subtract", False)
    want_m, want_s = reference_lif(currents, decay, threshold, initial, "subtract")
    assert_same_bits(membranes, want_m)
    assert_same_bits(spikes, want_s)


@pytest.mark.parametrize("reset", RESETS)
def test_ties_at_the_threshold_do_not_fire(reset):
    # Decay 0: the membrane is the current itself, so currents equal to the threshold
    # land on it exactly.
    currents = np.full((2, 6, 3), 1.0, F32)
    membranes, spikes = leaky_forward(currents, F32(0.0), F32(1.0), np.zeros((2, 3), F32), reset, False)
    assert (spikes == 0).all()
    assert (membranes == 1.0).all()


@pytest.mark.parametrize("reset", ["subtract", "zero"])
def test_firing_at_every_step_resets_every_step(reset):
    currents = np.full((1, 8, 2), 5.0, F32)
    membranes, spikes = leaky_forward(currents, F32(1.0), F32(1.0), np.zeros((1, 2), F32), reset, False)
    assert (spikes == 1).all()
    want_m, _ = reference_lif(currents, F32(1.0), F32(1.0), np.zeros((1, 2), F32), reset)
    assert_same_bits(membranes, want_m)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(threshold=F32(np.nan)), r"threshold must be finite, got nan"),
        (dict(threshold=F32(np.inf)), r"threshold must be finite, got inf"),
        (dict(decay=F32(1.5)), r"decay must lie in \[0, 1\], got 1\.5"),
        (dict(decay=F32(np.nan)), r"decay must lie in \[0, 1\], got nan"),
        (dict(decay=np.ones(3, F32)), r"decay has shape \(3,\), expected \(4,\)"),
        (dict(initial=np.zeros((2, 3), F32)), r"initial membrane has shape \(2, 3\), expected \(2, 4\)"),
        (dict(currents=np.zeros((2, 4), F32)), r"currents must have 3 dimensions"),
        (dict(reset="soft"), r"reset must be 'none', 'subtract' or 'zero', got 'soft'"),
    ],
)
def test_bad_arguments_are_refused(change, message):
    arguments = dict(currents=np.zeros((2, 5, 4), F32), decay=F32(0.9), threshold=F32(1.0),
                     initial=np.zeros((2, 4), F32), reset="subtract", time_major=False)
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        leaky_forward(**arguments)


def test_empty_extents_give_empty_results():
    membranes, spikes = leaky_forward(np.zeros((2, 0, 4), F32), F32(0.9), F32(1.0), np.zeros((2, 4), F32),
                                            "zero", False)
    assert membranes.shape == spikes.shape == (2, 0, 4)


def reference_share(grad_spikes, excess, surrogate, parameter):
    """The spikes' share of the gradient reaching each membrane, one float32 operation at a time."""
    if surrogate == "fast_sigmoid":
        w = np.add(np.multiply(F32(parameter), np.abs(excess), dtype=F32), F32(1), dtype=F32)
        return np.divide(grad_spikes, np.multiply(w, w, dtype=F32), dtype=F32)
    if surrogate == "atan":
        u = np.multiply(F32(np.pi / 2 * parameter), excess, dtype=F32)
        q = np.add(F32(1), np.multiply(u, u, dtype=F32), dtype=F32)
        return np.multiply(np.multiply(np.divide(F32(1), q, dtype=F32), F32(parameter / 2), dtype=F32),
                           grad_spikes, dtype=F32)
    return grad_spikes


def reference_backward32(direct, membranes, spikes, initial, decay, threshold, reset, grad_spikes=None,
                         surrogate="given", parameter=1.0):
    """lif_backward's documented operations, one float32 operation at a time; its sums in float64
    over b within each step, steps from the last."""
    batch, steps, features = membranes.shape
    decay = np.broadcast_to(np.asarray(decay, F32), (features,))
    threshold = np.broadcast_to(np.asarray(threshold, F32), (features,))
    carried = np.zeros((batch, features), F32)
    grad = np.empty(membranes.shape, F32)
    decay_sums = np.full(features, -0.0)
    threshold_sums = np.full(features, -0.0)
    with np.errstate(all="ignore"):
        for t in range(steps - 1, -1, -1):
            before = membranes[:, t - 1, :] if t > 0 else initial
            r = spikes[:, t - 1, :] if t > 0 else (np.subtract(initial, threshold, dtype=F32) > 0).astype(F32)
            local = direct[:, t, :] if direct is not None else np.zeros((batch, features), F32)
            if grad_spikes is not None:
                excess = np.subtract(membranes[:, t, :], threshold, dtype=F32)
                share = reference_share(grad_spikes[:, t, :], excess, surrogate, parameter)
                local = np.add(local, share, dtype=F32)
            lam = np.add(local, carried, dtype=F32)
            grad[:, t, :] = lam
            if reset == "zero":
                kept = np.subtract(F32(1), r, dtype=F32)
                terms = np.multiply(lam, np.multiply(kept, before, dtype=F32), dtype=F32)
                carried = np.multiply(np.multiply(lam, decay, dtype=F32), kept, dtype=F32)
            else:
                terms = np.multiply(lam, before, dtype=F32)
                carried = np.multiply(lam, decay, dtype=F32)
            reset_terms = np.subtract(F32(0), np.multiply(r, lam, dtype=F32), dtype=F32)
            for b in range(batch):
                decay_sums = decay_sums + terms[b].astype(np.float64)
                if reset == "subtract":
                    threshold_sums = threshold_sums + reset_terms[b].astype(np.float64)
                if grad_spikes is not None:
                    threshold_sums = threshold_sums - share[b].astype(np.float64)
    return grad, carried, decay_sums.astype(F32), threshold_sums.astype(F32)


def native_backward(local, membranes, spikes, initial, decay, threshold, reset, time_major=False):
    """lif_backward with the whole gradient given as reaching the membranes directly."""
    return leaky_backward(local, None, membranes, spikes, initial, decay, threshold, reset, "given", 1.0,
                                time_major)


def frozen_objective(currents, decay, threshold, initial, resets, local, reset):
    """sum(local * m) in float64, the resets held at the float32 run's: what lif_backward differentiates."""
    m = initial.astype(np.float64)
    total = 0.0
    for t in range(currents.shape[1]):
        r = resets[:, t, :]
        if reset == "zero":
            m = decay * ((1 - r) * m) + currents[:, t, :]
        else:
            m = decay * m + currents[:, t, :] - (r * threshold if reset == "subtract" else 0)
        total += float(np.sum(local[:, t, :] * m))
    return total


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("shape", [(1, 1, 1), (3, 40, 7), (2, 25, 33)], ids=str)
def test_backward_is_its_documented_float32_arithmetic(reset, shape):
    currents, decay, threshold, initial = problem(shape, seed=sum(shape) + 1)
    membranes, spikes = leaky_forward(currents, decay, threshold, initial, reset, False)
    local = np.random.default_rng(5).normal(size=shape).astype(F32)
    got = native_backward(local, membranes, spikes, initial, decay, threshold, reset)
    want = reference_backward32(local, membranes, spikes, initial, decay, threshold, reset)
    for actual, expected in zip(got, want):
        assert_same_bits(actual, expected)


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("surrogate, parameter", [("fast_sigmoid", 25.0), ("atan", 2.0), ("atan", 0.3),
                                                  ("given", 1.0)])
@pytest.mark.parametrize("direct", [True, False], ids=["with dL/dm", "spikes only"])
def test_backward_through_the_surrogate_is_its_documented_float32_arithmetic(reset, surrogate, parameter, direct):
    shape = (3, 30, 13)
    currents, decay, threshold, initial = problem(shape, seed=31, firing=0.6)
    membranes, spikes = leaky_forward(currents, decay, threshold, initial, reset, False)
    rng = np.random.default_rng(32)
    grad_m = rng.normal(size=shape).astype(F32) if direct else None
    grad_s = rng.normal(size=shape).astype(F32)
    grad_s[0, :3, :] = np.array([np.inf, np.nan, 0.0], F32)[:, None]  # non-finite upstream gradients pass through
    got = leaky_backward(grad_m, grad_s, membranes, spikes, initial, decay, threshold, reset, surrogate,
                               parameter, False)
    want = reference_backward32(grad_m, membranes, spikes, initial, decay, threshold, reset, grad_s, surrogate,
                                parameter)
    for actual, expected in zip(got, want):
        assert_same_bits(actual, expected)


@pytest.mark.parametrize("parameter", [0.0, -1.0, float("nan"), float("inf")])
def test_backward_refuses_a_surrogate_parameter_that_is_not_positive(parameter):
    membranes = np.zeros((1, 2, 3), F32)
    with pytest.raises(ValueError, match=r"surrogate_parameter must be a positive finite number"):
        leaky_backward(None, membranes, membranes, membranes, np.zeros((1, 3), F32), F32(0.9), F32(1.0),
                             "subtract", "atan", parameter, False)
    with pytest.raises(ValueError, match=r"surrogate must be 'given', 'fast_sigmoid', 'atan' or 'sigmoid', got 'erf'"):
        leaky_backward(None, membranes, membranes, membranes, np.zeros((1, 3), F32), F32(0.9), F32(1.0),
                             "subtract", "erf", 1.0, False)


@pytest.mark.parametrize("reset", RESETS)
def test_backward_is_the_gradient_with_the_reset_held(reset):
    shape = (3, 30, 5)
    currents, decay, threshold, initial = problem(shape, seed=8)
    membranes, spikes = leaky_forward(currents, decay, threshold, initial, reset, False)
    r0 = (initial - threshold > 0).astype(F32)
    resets = np.concatenate([r0[:, None, :], spikes[:, :-1, :]], axis=1).astype(np.float64)
    local = np.random.default_rng(9).normal(size=shape).astype(F32)
    grads = native_backward(local, membranes, spikes, initial, decay, threshold, reset)
    rng = np.random.default_rng(10)
    point = [a.astype(np.float64) for a in (currents, initial, decay, threshold)]
    for which, grad in zip(range(4), grads):
        direction = rng.normal(size=point[which].shape)
        eps = 1e-6
        moved = [[p.copy() for p in point] for _ in range(2)]
        moved[0][which] += eps * direction
        moved[1][which] -= eps * direction

        def objective(p):
            return frozen_objective(p[0], p[2], p[3], p[1], resets, local.astype(np.float64), reset)

        numeric = (objective(moved[0]) - objective(moved[1])) / (2 * eps)
        analytic = float(np.sum(grad.astype(np.float64) * direction))
        assert analytic == pytest.approx(numeric, rel=2e-5, abs=1e-6), which


def test_backward_time_major_result():
    currents, decay, threshold, initial = problem((4, 12, 6), seed=2)
    membranes, spikes = leaky_forward(currents, decay, threshold, initial, "subtract", False)
    local = np.ones((4, 12, 6), F32)
    c_order = native_backward(local, membranes, spikes, initial, decay, threshold, "subtract")
    time_major = native_backward(local, membranes, spikes, initial, decay, threshold, "subtract", True)
    assert time_major[0].transpose(1, 0, 2).flags.c_contiguous
    for a, b in zip(c_order, time_major):
        assert_same_bits(b, a)


def reference_lif_node(currents, initial, tau, decay_input, v_threshold, v_reset):
    """spikingjelly's LIFNode order (charge, fire at h >= threshold, reset), one float32 operation at a
    time; tau None: its IFNode, h = v + x."""
    threshold = F32(v_threshold)
    reset = F32(0.0 if v_reset is None else v_reset)
    v = np.array(initial, F32)
    charged, spikes, membranes = (np.empty(currents.shape, F32) for _ in range(3))
    with np.errstate(all="ignore"):
        for t in range(currents.shape[1]):
            x = currents[:, t, :]
            if tau is None:
                h = np.add(v, x, dtype=F32)
            elif decay_input:
                h = np.add(v, np.divide(np.subtract(x, np.subtract(v, reset, dtype=F32), dtype=F32), F32(tau),
                                        dtype=F32), dtype=F32)
            else:
                h = np.add(np.subtract(v, np.divide(np.subtract(v, reset, dtype=F32), F32(tau), dtype=F32), dtype=F32),
                           x, dtype=F32)
            s = (h >= threshold).astype(F32)
            if v_reset is None:
                v = np.subtract(h, np.multiply(s, threshold, dtype=F32), dtype=F32)
            else:
                v = np.add(np.multiply(s, reset, dtype=F32),
                           np.multiply(np.subtract(F32(1), s, dtype=F32), h, dtype=F32), dtype=F32)
            charged[:, t, :], spikes[:, t, :], membranes[:, t, :] = h, s, v
    return charged, spikes, membranes


# How the node charges: LIFNode's two ways (tau, decay_input), and IFNode's (tau None).
CHARGES = pytest.mark.parametrize("tau, decay_input", [(2.5, True), (2.5, False), (None, True)],
                                  ids=["decay_input", "decay_state", "integrate"])


@CHARGES
@pytest.mark.parametrize("v_reset", [0.0, -0.25, None], ids=["hard-0", "hard-neg", "soft"])
@pytest.mark.parametrize("shape", [(1, 1, 1), (3, 60, 7), (2, 30, 33)], ids=str)
def test_node_order_matches_its_float32_loop(tau, decay_input, v_reset, shape):
    currents, _, _, initial = problem(shape, seed=sum(shape) + 2, firing=0.8)
    got = lif_node_forward(currents, initial, tau, decay_input, 1.0, v_reset, False)
    want = reference_lif_node(currents, initial, tau, decay_input, 1.0, v_reset)
    for actual, expected in zip(got, want):
        assert_same_bits(actual, expected)


def test_node_order_fires_at_the_threshold():
    # decay_input=False, tau=2 from v=0: h = x, so currents of exactly the threshold fire.
    charged, spikes, _ = lif_node_forward(np.ones((1, 3, 2), F32), np.zeros((1, 2), F32), 2.0, False, 1.0,
                                                  0.0, False)
    assert (charged == 1.0).all() and (spikes == 1.0).all()


@pytest.mark.parametrize(
    "tau, v_threshold, v_reset, message",
    [(1.0, 1.0, 0.0, r"tau must be a finite number above 1, got 1\.0"),
     (float("nan"), 1.0, 0.0, r"tau must be a finite number above 1"),
     (2.0, float("inf"), 0.0, r"v_threshold must be finite, got inf"),
     (2.0, 1.0, float("nan"), r"v_reset must be finite, got nan")],
)
def test_node_order_refuses_bad_constants(tau, v_threshold, v_reset, message):
    with pytest.raises(ValueError, match=message):
        lif_node_forward(np.zeros((1, 2, 3), F32), np.zeros((1, 3), F32), tau, True, v_threshold, v_reset,
                                 False)


def frozen_node_objective(currents, initial, threshold, spikes, local_s, grad_v, tau, decay_input, v_reset):
    """sum(local_s * h) + sum(grad_v * v) in float64 with the spikes held at the float32 run's: the
    objective whose gradient lif_node_backward gives (local_s standing for dL/ds * surrogate')."""
    reset = 0.0 if v_reset is None else v_reset
    v = initial.astype(np.float64)
    total = 0.0
    for t in range(currents.shape[1]):
        x, s = currents[:, t, :], spikes[:, t, :]
        if tau is None:
            h = v + x
        else:
            h = v + (x - (v - reset)) / tau if decay_input else v - (v - reset) / tau + x
        v = h - s * threshold if v_reset is None else s * reset + (1 - s) * h
        total += float(np.sum(local_s[:, t, :] * h) + np.sum(grad_v[:, t, :] * v))
    return total


def reference_node_backward32(local, grad_v, spikes, tau, decay_input, hard_reset):
    """lif_node_backward's documented operations, one float32 operation at a time."""
    batch, steps, features = local.shape
    carry = F32(1) if tau is None else np.subtract(F32(1), np.divide(F32(1), F32(tau), dtype=F32), dtype=F32)
    eta = np.zeros((batch, features), F32)
    grad = np.empty(local.shape, F32)
    sums = np.full(features, -0.0)
    for t in range(steps - 1, -1, -1):
        mu = np.add(grad_v[:, t, :], np.multiply(carry, eta, dtype=F32), dtype=F32)
        s = spikes[:, t, :]
        if hard_reset:
            kept = np.multiply(np.subtract(F32(1), s, dtype=F32), mu, dtype=F32)
        else:
            kept = mu
            terms = np.subtract(F32(0), np.multiply(s, mu, dtype=F32), dtype=F32)
            for b in range(batch):
                sums = sums + terms[b].astype(np.float64)
        eta = np.add(local[:, t, :], kept, dtype=F32)
        grad[:, t, :] = np.divide(eta, F32(tau), dtype=F32) if decay_input and tau is not None else eta
    total = -0.0
    for value in sums:
        total += value
    return grad, np.multiply(carry, eta, dtype=F32), total


@CHARGES
@pytest.mark.parametrize("hard_reset", [True, False], ids=["hard", "soft"])
@pytest.mark.parametrize("shape", [(1, 1, 1), (3, 30, 7), (2, 20, 33)], ids=str)
def test_node_backward_is_its_documented_float32_arithmetic(tau, decay_input, hard_reset, shape):
    currents, _, _, initial = problem(shape, seed=14, firing=0.8)
    v_reset = 0.0 if hard_reset else None
    charged, spikes, _ = lif_node_forward(currents, initial, tau, decay_input, 1.0, v_reset, False)
    rng = np.random.default_rng(15)
    local, grad_v = (rng.normal(size=shape).astype(F32) for _ in range(2))
    grad_x, grad_initial, threshold_sum = lif_node_backward(local, grad_v, charged, spikes, tau, decay_input, v_reset)
    want_x, want_initial, want_sum = reference_node_backward32(local, grad_v, spikes, tau, decay_input, hard_reset)
    assert_same_bits(grad_x, want_x)
    assert_same_bits(grad_initial, want_initial)
    assert threshold_sum == F32(want_sum)


@CHARGES
@pytest.mark.parametrize("v_reset", [0.0, None], ids=["hard", "soft"])
def test_node_backward_is_the_gradient_with_the_spikes_held(tau, decay_input, v_reset):
    shape = (3, 30, 5)
    currents, _, _, initial = problem(shape, seed=12, firing=0.8)
    charged, spikes, _ = lif_node_forward(currents, initial, tau, decay_input, 1.0, v_reset, False)
    rng = np.random.default_rng(13)
    local, grad_v = (rng.normal(size=shape).astype(F32) for _ in range(2))
    grad_x, grad_initial, grad_threshold = lif_node_backward(local, grad_v, charged, spikes, tau, decay_input, v_reset)
    spikes64 = spikes.astype(np.float64)

    def objective(x, init, threshold):
        return frozen_node_objective(x, init, threshold, spikes64, local.astype(np.float64),
                                     grad_v.astype(np.float64), tau, decay_input, v_reset)

    base = [currents.astype(np.float64), initial.astype(np.float64), 1.0]
    eps = 1e-6
    for which, grad in [(0, grad_x), (1, grad_initial)]:
        direction = rng.normal(size=base[which].shape)
        up, down = list(base), list(base)
        up[which] = base[which] + eps * direction
        down[which] = base[which] - eps * direction
        numeric = (objective(*up) - objective(*down)) / (2 * eps)
        assert float(np.sum(grad.astype(np.float64) * direction)) == pytest.approx(numeric, rel=2e-5, abs=1e-6)
    numeric = (objective(base[0], base[1], 1.0 + eps) - objective(base[0], base[1], 1.0 - eps)) / (2 * eps)
    assert grad_threshold == pytest.approx(numeric, rel=2e-5, abs=1e-5)


# The NumPy layer, quorvel_nn.lif and quorvel_nn.lif_backward: broadcasts, layouts, the
# surrogate's share of the threshold's gradient, gradients shaped like their arguments.

@pytest.mark.parametrize("reset", RESETS)
def test_numpy_layer_reads_broadcast_currents_and_keeps_time_major_memory(reset):
    _, decay, threshold, _ = problem((3, 1, 8), seed=21)
    drive = np.random.default_rng(22).normal(0.4, 0.6, size=(3, 8)).astype(F32)
    constant = np.broadcast_to(drive[:, None, :], (3, 25, 8))  # zero stride along t
    states = quorvel_nn.lif(constant, decay, threshold, 0.25, reset)
    want_m, want_s = reference_lif(np.ascontiguousarray(constant), decay, threshold, np.full((3, 8), 0.25, F32), reset)
    assert_same_bits(states.membranes, want_m)
    assert_same_bits(states.spikes, want_s)
    time_major = np.ascontiguousarray(want_m.transpose(1, 0, 2)).transpose(1, 0, 2)
    again = quorvel_nn.lif(time_major, decay, threshold, 0.0, reset)
    assert again.membranes.transpose(1, 0, 2).flags.c_contiguous


@pytest.mark.parametrize("reset", RESETS)
def test_numpy_backward_adds_the_spikes_share_and_shapes_each_gradient_like_its_argument(reset):
    shape = (3, 30, 5)
    currents, _, _, _ = problem(shape, seed=23)
    decay, threshold, initial = F32(0.85), F32(0.9), F32(0.1)  # shared by all neurons and rows
    states = quorvel_nn.lif(currents, decay, threshold, initial, reset)
    rng = np.random.default_rng(24)
    grad_m, grad_excess = (rng.normal(size=shape).astype(F32) for _ in range(2))
    grads = quorvel_nn.lif_backward(states, decay, threshold, initial, reset, grad_membranes=grad_m,
                                    grad_excess=grad_excess)
    assert [g.shape for g in grads] == [shape, (), (), ()]
    # L = sum(grad_m * m) + sum(grad_excess * (m - threshold)) with the resets frozen.
    full_initial = np.full((3, 5), initial, F32)
    r0 = (full_initial - threshold > 0).astype(F32)
    resets = np.concatenate([r0[:, None, :], states.spikes[:, :-1, :]], axis=1).astype(np.float64)
    local = grad_m.astype(np.float64) + grad_excess.astype(np.float64)

    def objective(x, init, beta, theta):
        return (frozen_objective(x, beta, theta, np.full((3, 5), init), resets, local, reset)
                - theta * float(grad_excess.astype(np.float64).sum()))

    point = [currents.astype(np.float64), 0.1, 0.85, 0.9]
    eps = 1e-6
    for which, grad in enumerate(grads):
        direction = rng.normal(size=np.shape(point[which]))
        up, down = list(point), list(point)
        up[which] = point[which] + eps * direction
        down[which] = point[which] - eps * direction
        numeric = (objective(*up) - objective(*down)) / (2 * eps)
        assert float(np.sum(grad.astype(np.float64) * direction)) == pytest.approx(numeric, rel=1e-4, abs=1e-5), which


@pytest.mark.parametrize("surrogate, parameter, value", [("atan", None, 2.0), ("atan", 0.5, 0.5),
                                                        ("fast_sigmoid", None, 25.0), ("fast_sigmoid", 5.0, 5.0)])
def test_numpy_backward_applies_the_surrogate_as_if_the_caller_had(surrogate, parameter, value):
    currents, decay, threshold, _ = problem((2, 20, 9), seed=25, firing=0.6)
    states = quorvel_nn.lif(currents, decay, threshold)
    grad_s = np.random.default_rng(26).normal(size=currents.shape).astype(F32)
    excess = np.subtract(states.membranes, threshold, dtype=F32)
    native = quorvel_nn.lif_backward(states, decay, threshold, grad_spikes=grad_s, surrogate=surrogate,
                                     surrogate_parameter=parameter)
    by_hand = quorvel_nn.lif_backward(states, decay, threshold,
                                      grad_excess=reference_share(grad_s, excess, surrogate, value))
    for a, b in zip(native, by_hand):
        assert_same_bits(a, b)


def test_numpy_backward_without_upstream_gradient_is_zero():
    states = quorvel_nn.lif(np.ones((2, 4, 3), F32), 0.5)
    grads = quorvel_nn.lif_backward(states, 0.5)
    assert all(not g.any() for g in grads)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: quorvel_nn.lif(np.zeros((4, 3), F32), 0.9), ValueError,
         r"currents must be a \(B, T, D\) array.*currents\[None\]"),
        (lambda: quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9, reset="soft"), ValueError,
         r"reset must be one of 'subtract', 'zero', 'none', got 'soft'"),
        (lambda: quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9, initial=np.zeros(4, F32)), ValueError,
         r"initial of shape \(4,\) does not broadcast to \(2, 3\)"),
        (lambda: quorvel_nn.lif(np.zeros((2, 4, 3), F32), -0.1), ValueError, r"decay must lie in \[0, 1\]"),
        (lambda: quorvel_nn.lif_backward(quorvel_nn.LifStates(np.zeros((2, 4, 3), F32), np.zeros((2, 4, 2), F32)),
                                         0.9), ValueError, r"spikes of shape \(2, 4, 2\) do not match"),
        (lambda: quorvel_nn.lif_backward(quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9), 0.9,
                                         grad_excess=np.zeros((2, 5, 3), F32)), ValueError,
         r"grad_excess of shape \(2, 5, 3\) does not broadcast to \(2, 4, 3\)"),
        (lambda: quorvel_nn.lif_backward(quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9), 0.9, surrogate="erf"),
         ValueError, r"surrogate must be one of 'atan', 'fast_sigmoid', 'sigmoid', got 'erf'"),
        (lambda: quorvel_nn.lif_backward(quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9), 0.9,
                                         grad_spikes=np.zeros((2, 4, 3), F32), grad_excess=np.zeros((2, 4, 3), F32)),
         ValueError, r"give grad_spikes or grad_excess, not both"),
        (lambda: quorvel_nn.lif_backward(quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9), 0.9,
                                         grad_spikes=np.zeros((2, 4, 3), F32), surrogate_parameter=-1.0),
         ValueError, r"surrogate_parameter must be a positive finite number"),
        (lambda: quorvel_nn.lif_backward((np.zeros((2, 4, 3), F32),) * 3, 0.9), ValueError,
         r"states must be lif's result, the pair \(membranes, spikes\), got 3 arrays"),
        (lambda: quorvel_nn.lif_backward(quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9), 1.5), ValueError,
         r"decay must lie in \[0, 1\], got 1\.5"),
        (lambda: quorvel_nn.lif_backward(quorvel_nn.lif(np.zeros((2, 4, 3), F32), 0.9), 0.9, None), TypeError,
         r"threshold must be a number or an array, got None"),
    ],
    ids=["2-d currents", "reset", "initial", "decay", "states", "grad_excess", "surrogate", "both", "parameter",
         "three states", "backward decay", "backward threshold None"],
)
def test_numpy_layer_refuses_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def at_odd_address(values):
    """A float32 copy of `values` one byte past an aligned address (the sanitised build checks the reads)."""
    values = np.asarray(values, F32)
    raw = np.zeros(values.nbytes + 1, np.uint8)
    moved = raw[1:].view(F32).reshape(values.shape)
    moved[...] = values
    assert moved.ctypes.data % 4 != 0
    return moved


@pytest.mark.parametrize("which", ["decay", "threshold", "both"])
def test_parameters_at_odd_addresses_give_the_aligned_bits(which):
    currents, decay, threshold, initial = problem((2, 12, 8), seed=77, firing=0.6)
    want = quorvel_nn.lif(currents, decay, F32(0.9), initial)
    odd_decay = at_odd_address(decay) if which != "threshold" else decay
    odd_threshold = at_odd_address(F32(0.9)) if which != "decay" else F32(0.9)
    got = quorvel_nn.lif(currents, odd_decay, odd_threshold, initial)
    for a, b in zip(got, want):
        assert_same_bits(a, b)
    grads = quorvel_nn.lif_backward(got, odd_decay, odd_threshold, initial, grad_spikes=np.ones_like(currents))
    for a, b in zip(grads, quorvel_nn.lif_backward(want, decay, F32(0.9), initial, grad_spikes=np.ones_like(currents))):
        assert_same_bits(a, b)
