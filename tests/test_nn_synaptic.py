"""The native current-based LIF (snntorch's Synaptic order) against an independent NumPy float32 loop,
one operation at a time, for each reset and layout; its backward against float64 finite differences
with the spikes held; and its refusals."""

import numpy as np
import pytest

from quorvel_nn import _native

pytestmark = pytest.mark.kernels

F32 = np.float32
RESETS = ["none", "subtract", "zero"]


def synaptic_forward(currents, alpha, beta, threshold, initial_synaptic, initial_membrane, reset, time_major=False,
                     threads=1):
    return _native.neuron_forward("synaptic", currents, [initial_synaptic, initial_membrane],
                                  {"alpha": alpha, "beta": beta, "threshold": threshold, "reset": reset}, time_major,
                                  threads)


def reference_synaptic(currents, alpha, beta, threshold, syn0, mem0, reset):
    """(B, T, D) float32 currents: synaptic currents, membranes and spikes."""
    syn, mem = np.array(syn0, F32), np.array(mem0, F32)
    out = [np.empty(currents.shape, F32) for _ in range(3)]
    with np.errstate(all="ignore"):
        for t in range(currents.shape[1]):
            r = (np.subtract(mem, threshold, dtype=F32) > 0).astype(F32)
            syn = np.add(np.multiply(alpha, syn, dtype=F32), currents[:, t, :], dtype=F32)
            charged = np.add(np.multiply(beta, mem, dtype=F32), syn, dtype=F32)
            if reset == "subtract":
                mem = np.subtract(charged, np.multiply(r, threshold, dtype=F32), dtype=F32)
            elif reset == "zero":
                mem = np.subtract(charged, np.multiply(charged, r, dtype=F32), dtype=F32)
            else:
                mem = charged
            out[0][:, t, :], out[1][:, t, :] = syn, mem
            out[2][:, t, :] = (np.subtract(mem, threshold, dtype=F32) > 0).astype(F32)
    return out


def problem(shape, seed):
    rng = np.random.default_rng(seed)
    batch, _, features = shape
    currents = rng.normal(0.1, 0.5, size=shape).astype(F32)
    alpha, beta = (rng.uniform(0.3, 1.0, size=features).astype(F32) for _ in range(2))
    threshold = rng.uniform(0.5, 1.2, size=features).astype(F32)
    syn0, mem0 = (rng.normal(0.0, 0.4, size=(batch, features)).astype(F32) for _ in range(2))
    return currents, alpha, beta, threshold, syn0, mem0


def assert_same_bits(actual, expected):
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(np.ascontiguousarray(actual).view(np.uint32),
                                  np.ascontiguousarray(expected).view(np.uint32))


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("shape", [(1, 1, 1), (3, 50, 7), (5, 40, 37)], ids=str)
@pytest.mark.parametrize("time_major", [False, True], ids=["C-order", "time-major"])
def test_forward_matches_the_float32_loop(reset, shape, time_major):
    currents, alpha, beta, threshold, syn0, mem0 = problem(shape, sum(shape))
    given = np.ascontiguousarray(currents.transpose(1, 0, 2)).transpose(1, 0, 2) if time_major else currents
    got = synaptic_forward(given, alpha, beta, threshold, syn0, mem0, reset, time_major, 3)
    for actual, expected in zip(got, reference_synaptic(currents, alpha, beta, threshold, syn0, mem0, reset)):
        assert_same_bits(actual, expected)
        assert actual.strides == given.strides or shape == (1, 1, 1)


@pytest.mark.parametrize("reset", RESETS)
def test_backward_is_the_gradient_with_the_spikes_held(reset):
    shape = (3, 25, 4)
    currents, alpha, beta, threshold, syn0, mem0 = problem(shape, 41)
    syn, mem, spikes = synaptic_forward(currents, alpha, beta, threshold, syn0, mem0, reset, False)
    rng = np.random.default_rng(42)
    grad_i, grad_m, grad_s = (rng.normal(size=shape).astype(F32) for _ in range(3))
    grads = _native.neuron_backward("synaptic", [grad_i, grad_m, grad_s], [syn, mem, spikes], [syn0, mem0],
                                    {"alpha": alpha, "beta": beta, "threshold": threshold, "reset": reset})
    held = spikes.astype(np.float64)
    resets = np.concatenate([(mem0 > threshold)[:, None, :], held[:, :-1, :]], axis=1)

    def objective(x, i0, m0, a, b, th):
        # grad_s stands for dL/ds * surrogate': it multiplies m - threshold ("given").
        i, m, total = i0, m0, 0.0
        for t in range(shape[1]):
            r = resets[:, t, :]
            i = a * i + x[:, t, :]
            c = b * m + i
            m = c - r * th if reset == "subtract" else c - c * r if reset == "zero" else c
            total += float(np.sum(grad_i[:, t] * i) + np.sum(grad_m[:, t] * m) + np.sum(grad_s[:, t] * (m - th)))
        return total

    base = [a.astype(np.float64) for a in (currents, syn0, mem0, alpha, beta, threshold)]
    eps = 1e-6
    for which, grad in enumerate(grads):
        direction = rng.normal(size=base[which].shape)
        up, down = list(base), list(base)
        up[which], down[which] = base[which] + eps * direction, base[which] - eps * direction
        numeric = (objective(*up) - objective(*down)) / (2 * eps)
        assert float(np.sum(grad.astype(np.float64) * direction)) == pytest.approx(numeric, rel=2e-5, abs=1e-5)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(alpha=F32(1.5)), r"alpha must lie in \[0, 1\], got 1\.5"),
        (dict(beta=F32(np.nan)), r"beta must lie in \[0, 1\], got nan"),
        (dict(threshold=F32(np.inf)), r"threshold must be finite, got inf"),
        (dict(alpha=np.ones(3, F32) * 0.5), r"alpha has shape \(3,\), expected \(4,\)"),
        (dict(initial_membrane=np.zeros((2, 3), F32)), r"initial membrane has shape \(2, 3\), expected \(2, 4\)"),
        (dict(reset="soft"), r"reset must be 'none', 'subtract' or 'zero', got 'soft'"),
    ],
)
def test_bad_arguments_are_refused(change, message):
    arguments = dict(currents=np.zeros((2, 5, 4), F32), alpha=F32(0.8), beta=F32(0.9), threshold=F32(1.0),
                     initial_synaptic=F32(0.0), initial_membrane=F32(0.0), reset="subtract", time_major=False)
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        synaptic_forward(**arguments)
