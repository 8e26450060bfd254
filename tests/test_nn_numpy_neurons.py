"""The NumPy functions of the other neurons (`quorvel_nn.synaptic`, `cuba_lif`, `cuba_li`, `lsnn`,
`lif_node`, `rleaky` and their backward passes) against independent NumPy float32 loops, one
operation at a time (bit for bit), their gradients against float64 (finite differences with the
spikes held where no surrogate is on the path, an adjoint loop where one is), and their refusals."""

import numpy as np
import pytest

import quorvel_nn as qn
from quorvel_nn import _native

pytestmark = [pytest.mark.smoke, pytest.mark.kernels]

F32 = np.float32
F64 = np.float64


def heaviside(v):
    return (v > 0).astype(F32)


def currents_of(shape, seed, scale=1.0, mean=0.3):
    rng = np.random.default_rng(seed)
    return (mean + scale * rng.normal(size=shape)).astype(F32)


def assert_same_bits(actual, expected):
    assert actual.dtype == F32 and actual.shape == expected.shape
    assert np.array_equal(actual.view(np.uint32), np.ascontiguousarray(expected, F32).view(np.uint32))


def directional_check(gradient, objective, base, seed, eps=1e-6):
    """<gradient, d> against the central difference of the float64 objective along a random d."""
    direction = np.random.default_rng(seed).normal(size=np.shape(base))
    numeric = (objective(base + eps * direction) - objective(base - eps * direction)) / (2 * eps)
    assert float(np.sum(np.asarray(gradient, F64) * direction)) == pytest.approx(numeric, rel=2e-5, abs=1e-5)


# ---- norse's LIF and LI ------------------------------------------------------------------------

def norse_rates(dt, tau_mem_inv, tau_syn_inv):
    return np.multiply(F32(dt), F32(tau_mem_inv), dtype=F32), np.negative(np.multiply(F32(dt), F32(tau_syn_inv),
                                                                                      dtype=F32))


def reference_cuba(x, dt, tau_syn_inv, tau_mem_inv, v_leak, v_th, v_reset, fires):
    """norse's Euler step in float32 from (v_leak, 0): charged, spikes, membranes, synaptic."""
    mem_rate, syn_rate = norse_rates(dt, tau_mem_inv, tau_syn_inv)
    batch, steps, features = x.shape
    v, i = np.full((batch, features), v_leak, F32), np.zeros((batch, features), F32)
    out = [np.empty(x.shape, F32) for _ in range(4)]
    for t in range(steps):
        j = np.add(i, x[:, t], dtype=F32)
        u = np.add(v, np.multiply(mem_rate, np.add(np.subtract(F32(v_leak), v, dtype=F32), j, dtype=F32), dtype=F32),
                   dtype=F32)
        i = np.add(j, np.multiply(syn_rate, j, dtype=F32), dtype=F32)
        z = heaviside(np.subtract(u, F32(v_th), dtype=F32)) if fires else np.zeros_like(u)
        v = np.add(np.multiply(np.subtract(F32(1), z, dtype=F32), u, dtype=F32), np.multiply(z, F32(v_reset), dtype=F32),
                   dtype=F32) if fires else u
        out[0][:, t], out[1][:, t], out[2][:, t], out[3][:, t] = u, z, v, i
    return out


NORSE = dict(dt=1e-3, tau_syn_inv=200.0, tau_mem_inv=100.0, v_leak=0.1, v_th=0.5, v_reset=-0.2)


@pytest.mark.parametrize("time_major", [False, True], ids=["C-order", "time-major"])
def test_cuba_lif_and_li_are_norses_float32_steps(time_major):
    x = currents_of((4, 60, 9), 1, scale=2.0, mean=0.5)
    if time_major:
        x = np.ascontiguousarray(x.transpose(1, 0, 2)).transpose(1, 0, 2)
    charged, spikes, membranes, synaptic = reference_cuba(x, fires=True, **NORSE)
    got = qn.cuba_lif(x, **NORSE)
    assert 0.05 < float(got.spikes.mean()) < 0.6
    for actual, expected in zip(got, (spikes, membranes, synaptic, charged)):
        assert_same_bits(actual, expected)
    assert (got.membranes.strides[0] < got.membranes.strides[1]) == time_major  # the currents' memory order
    li = {k: v for k, v in NORSE.items() if k not in ("v_th", "v_reset")}
    u, _, _, i = reference_cuba(x, fires=False, v_th=0.0, v_reset=0.0, **li)
    got_li = qn.cuba_li(x, **li)
    assert_same_bits(got_li.membranes, u)
    assert_same_bits(got_li.synaptic, i)


def cuba_objective(spikes, grad_v, grad_i, fires):
    """The float64 loss sum(grad_v*v + grad_i*i) of the currents, the spikes held."""
    mem_rate, syn_rate = (F64(r) for r in norse_rates(NORSE["dt"], NORSE["tau_mem_inv"], NORSE["tau_syn_inv"]))

    def objective(x):
        v, i, total = np.full(x.shape[::2], NORSE["v_leak"]), np.zeros(x.shape[::2]), 0.0
        for t in range(x.shape[1]):
            j = i + x[:, t]
            u = v + mem_rate * ((NORSE["v_leak"] - v) + j)
            i = j + syn_rate * j
            z = spikes[:, t] if fires else 0.0
            v = (1 - z) * u + z * NORSE["v_reset"]
            total += float(np.sum(grad_v[:, t] * v) + np.sum(grad_i[:, t] * i))
        return total

    return objective


@pytest.mark.parametrize("fires", [True, False], ids=["LIF", "LI"])
def test_cuba_backward_is_the_gradient_with_the_spikes_held(fires):
    x = currents_of((3, 30, 5), 2, scale=2.0, mean=0.5)
    rng = np.random.default_rng(3)
    grad_v, grad_i = (rng.normal(size=x.shape).astype(F32) for _ in range(2))
    if fires:
        states = qn.cuba_lif(x, **NORSE)
        grads = qn.cuba_lif_backward(states, grad_membranes=grad_v, grad_synaptic=grad_i, **NORSE)
        held = states.spikes.astype(F64)
    else:
        li = {k: v for k, v in NORSE.items() if k not in ("v_th", "v_reset")}
        grads = qn.cuba_li_backward(qn.cuba_li(x, **li), grad_membranes=grad_v, grad_synaptic=grad_i, **li)
        held = None
    directional_check(grads.currents, cuba_objective(held, grad_v, grad_i, fires), x.astype(F64), 4)


# ---- norse's LSNN --------------------------------------------------------------------------------

LSNN = dict(dt=1e-3, tau_syn_inv=200.0, tau_mem_inv=100.0, tau_adapt_inv=50.0, v_leak=0.0, v_th=0.5, v_reset=0.0,
            beta=0.3)


def reference_lsnn(x, p):
    mem_rate, syn_rate = norse_rates(p["dt"], p["tau_mem_inv"], p["tau_syn_inv"])
    adapt_rate = np.multiply(F32(p["dt"]), F32(p["tau_adapt_inv"]), dtype=F32)
    shape = x.shape[::2]
    v, i, b = np.full(shape, p["v_leak"], F32), np.zeros(shape, F32), np.full(shape, p["v_th"], F32)
    out = [np.empty(x.shape, F32) for _ in range(4)]
    for t in range(x.shape[1]):
        u = np.add(v, np.multiply(mem_rate, np.add(np.subtract(F32(p["v_leak"]), v, dtype=F32), i, dtype=F32),
                                  dtype=F32), dtype=F32)
        c = np.add(i, np.multiply(syn_rate, i, dtype=F32), dtype=F32)
        a = np.add(b, np.multiply(adapt_rate, np.subtract(F32(p["v_th"]), b, dtype=F32), dtype=F32), dtype=F32)
        z = heaviside(np.subtract(u, a, dtype=F32))
        v = np.add(np.multiply(np.subtract(F32(1), z, dtype=F32), u, dtype=F32), np.multiply(z, F32(p["v_reset"]),
                                                                                            dtype=F32), dtype=F32)
        b = np.add(a, np.multiply(z, F32(p["beta"]), dtype=F32), dtype=F32)
        i = np.add(c, x[:, t], dtype=F32)
        out[0][:, t], out[1][:, t], out[2][:, t], out[3][:, t] = z, v, i, b
    return out


def test_lsnn_is_norses_float32_step_and_its_membrane_gradient():
    x = currents_of((4, 80, 7), 5, scale=4.0, mean=2.0)
    got = qn.lsnn(x, **LSNN)
    assert 0.02 < float(got.spikes.mean()) < 0.6
    for actual, expected in zip(got, reference_lsnn(x, LSNN)):
        assert_same_bits(actual, expected)
    # No gradient reaches the spikes or thresholds: the surrogate is off the path, the spikes held.
    grad_v = np.random.default_rng(6).normal(size=x.shape).astype(F32)
    grads = qn.lsnn_backward(got, grad_membranes=grad_v, **LSNN)
    mem_rate, syn_rate = (F64(r) for r in norse_rates(LSNN["dt"], LSNN["tau_mem_inv"], LSNN["tau_syn_inv"]))
    held = got.spikes.astype(F64)

    def objective(currents):
        v, i, total = np.full(x.shape[::2], LSNN["v_leak"]), np.zeros(x.shape[::2]), 0.0
        for t in range(x.shape[1]):
            u = v + mem_rate * ((LSNN["v_leak"] - v) + i)
            c = i + syn_rate * i
            v = (1 - held[:, t]) * u + held[:, t] * LSNN["v_reset"]
            i = c + currents[:, t]
            total += float(np.sum(grad_v[:, t] * v))
        return total

    directional_check(grads.currents, objective, x.astype(F64), 7)


# ---- snntorch's Synaptic and spikingjelly's nodes, through the public functions ---------------

def test_synaptic_and_lif_node_functions_are_their_native_passes_with_parameters_summed():
    x = currents_of((3, 20, 6), 8)
    states = qn.synaptic(x, 0.8, np.linspace(0.5, 0.95, 6, dtype=F32), 1.0, 0.1, 0.2, "zero")
    grads = qn.synaptic_backward(states, 0.8, np.linspace(0.5, 0.95, 6, dtype=F32), 1.0, 0.1, 0.2, "zero",
                                 grad_spikes=np.ones_like(x), grad_membranes=0.5)
    assert [np.shape(g) for g in grads] == [x.shape, (), (), (), (6,), ()]
    assert 0.05 < float(states.spikes.mean()) < 0.8
    node = qn.lif_node(x * 3, 2.0, v_reset=None)
    if_node = qn.lif_node(x * 3, None)
    assert not np.array_equal(node.spikes, if_node.spikes)
    assert [np.shape(g) for g in qn.lif_node_backward(if_node, None, grad_spikes=1.0)] == [x.shape, ()]


# ---- snntorch's RLeaky ---------------------------------------------------------------------------

def reference_rleaky(x, weight, bias, beta, threshold, spikes0, membrane0, reset):
    """Float32, one operation at a time; the feedback the bias, then the columns of W the spikes
    select, in ascending order."""
    batch, steps, features = x.shape
    s, m = spikes0.astype(F32), membrane0.astype(F32)
    out = [np.empty(x.shape, F32) for _ in range(2)]
    for t in range(steps):
        feedback = np.broadcast_to(bias, (batch, features)).astype(F32)
        for k in range(features):
            feedback = np.where(s[:, k:k + 1] == 1, np.add(feedback, weight[:, k], dtype=F32), feedback)
        drive = np.add(x[:, t], feedback, dtype=F32)
        r = heaviside(np.subtract(m, threshold, dtype=F32))
        syn = np.add(np.multiply(F32(0), np.zeros_like(drive), dtype=F32), drive, dtype=F32)
        charged = np.add(np.multiply(beta, m, dtype=F32), syn, dtype=F32)
        if reset == "subtract":
            m = np.subtract(charged, np.multiply(r, threshold, dtype=F32), dtype=F32)
        elif reset == "zero":
            m = np.subtract(charged, np.multiply(charged, r, dtype=F32), dtype=F32)
        else:
            m = charged
        s = heaviside(np.subtract(m, threshold, dtype=F32))
        out[0][:, t], out[1][:, t] = s, m
    return out


def rleaky_adjoint64(states, x, weight, beta, threshold, spikes0, membrane0, reset, grad_s, grad_m, alpha=2.0):
    """The gradients in float64 at the float32 run's membranes, the reset held, atan's derivative."""
    spikes, membranes = (a.astype(F64) for a in states)
    batch, steps, features = x.shape
    w = weight.astype(F64)
    g_x = np.zeros((batch, steps, features))
    carried, through_w = np.zeros((batch, features)), np.zeros((batch, features))
    d_beta, d_thr = np.zeros(features), np.zeros(features)
    for t in range(steps - 1, -1, -1):
        before = membrane0 if t == 0 else membranes[:, t - 1]
        r = (before - threshold > 0).astype(F64)
        e = membranes[:, t] - threshold
        share = (grad_s[:, t] + through_w) * (alpha / 2) / (1 + (np.pi / 2 * alpha * e) ** 2)
        lam = grad_m[:, t] + share + carried
        mu = (1 - r) * lam if reset == "zero" else lam
        g_x[:, t] = mu
        carried = beta * mu
        d_beta += np.sum(mu * before, axis=0)
        d_thr += np.sum((-(r * lam) if reset == "subtract" else 0) - share, axis=0)
        through_w = mu @ w
    previous = np.concatenate([spikes0[:, None], spikes[:, :-1]], axis=1)
    d_w = np.einsum("btn,btk->nk", g_x, previous)
    return g_x, d_beta, d_thr, d_w, g_x.sum((0, 1)), through_w, carried


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
@pytest.mark.parametrize("threads", [1, 3])
def test_rleaky_is_its_float32_loop_and_its_gradients_float64(reset, threads):
    batch, steps, features = 5, 40, 12
    rng = np.random.default_rng(9)
    x = currents_of((batch, steps, features), 10, scale=0.5, mean=0.35)
    weight = (0.3 * rng.normal(size=(features, features))).astype(F32)
    bias = (0.1 * rng.normal(size=features)).astype(F32)
    beta = np.linspace(0.6, 0.95, features, dtype=F32)
    spikes0 = (rng.random((batch, features)) < 0.3).astype(F32)
    membrane0 = rng.normal(size=(batch, features)).astype(F32)
    states = qn.rleaky(x, weight, bias, beta, 1.0, spikes0, membrane0, reset, threads=threads)
    assert 0.05 < float(states.spikes.mean()) < 0.7
    for actual, expected in zip(states, reference_rleaky(x, weight, bias, beta, F32(1.0), spikes0, membrane0, reset)):
        assert_same_bits(actual, expected)
    grad_s, grad_m = (rng.normal(size=x.shape).astype(F32) for _ in range(2))
    grads = qn.rleaky_backward(states, weight, beta, 1.0, spikes0, membrane0, reset, grad_spikes=grad_s,
                               grad_membranes=grad_m, threads=threads)
    want = rleaky_adjoint64(states, x, weight, beta.astype(F64), 1.0, spikes0, membrane0, reset, grad_s, grad_m)
    for name, actual, expected in zip(("currents", "beta", "threshold", "weight", "bias", "spikes0", "membrane0"),
                                      grads, want):
        expected = np.sum(expected) if np.shape(actual) == () else expected  # a scalar threshold's
        scale = max(1.0, float(np.max(np.abs(expected))))
        np.testing.assert_allclose(actual, expected, rtol=0, atol=2e-4 * scale, err_msg=name)
    again = qn.rleaky_backward(states, weight, beta, 1.0, spikes0, membrane0, reset, grad_spikes=grad_s,
                               grad_membranes=grad_m, threads=1 if threads > 1 else 4)
    for actual, other in zip(grads, again):
        assert np.array_equal(np.asarray(actual).view(np.uint32), np.asarray(other).view(np.uint32))


# ---- refusals -----------------------------------------------------------------------------------

X = np.zeros((2, 3, 4), F32)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: qn.cuba_lif(X, dt=0.0), ValueError, r"dt must be a positive finite number, got 0.0"),
        (lambda: qn.cuba_lif(X, tau_mem_inv=-1.0), ValueError, r"tau_mem_inv must be finite and not negative"),
        (lambda: qn.lsnn(X, tau_adapt_inv=np.nan), ValueError, r"tau_adapt_inv must be finite and not negative"),
        (lambda: qn.cuba_li(X, v_leak=np.inf), ValueError, r"finite"),
        (lambda: qn.synaptic(X, 1.5, 0.9), ValueError, r"alpha must lie in \[0, 1\], got 1.5"),
        (lambda: qn.synaptic(X, 0.5, 0.9, reset="soft"), ValueError, r"reset must be one of"),
        (lambda: qn.synaptic(X, 0.5, np.ones(5, F32)), ValueError, r"beta has shape \(5,\), expected \(4,\)"),
        (lambda: qn.synaptic(X, None, 0.9), TypeError, r"alpha must be a number or an array, got None"),
        (lambda: qn.rleaky(X, np.zeros((3, 3), F32)), ValueError, r"weight has shape \(3, 3\), expected \(4, 4\)"),
        (lambda: qn.rleaky(X, np.zeros((4, 4), F32), spikes0=0.5), ValueError, r"spikes0 must be 0s and 1s"),
        (lambda: qn.rleaky_backward(qn.rleaky(X, np.zeros((4, 4), F32)), np.zeros((4, 4), F32), surrogate="given"),
         ValueError, r"surrogate must be one of"),
        (lambda: qn.lif_node(X, 0.5), ValueError, r"tau must be a finite number above 1, got 0.5"),
        (lambda: qn.lsnn_backward((X, X, X)), ValueError, r"states must be the forward's result"),
        (lambda: qn.cuba_lif_backward(qn.cuba_lif(X), surrogate_parameter=0.0), ValueError,
         r"surrogate_parameter must be a positive finite number"),
        # What NumPy would cast to float32 without a word: parsed strings, None in an object array
        # (NaN), dates, complex numbers.
        (lambda: qn.lif(X, "0.9"), TypeError, r"decay must be a number or an array of numbers, got str '0.9'"),
        (lambda: qn.synaptic(np.array([[[None, 1.0]]], dtype=object), 0.5, 0.9), TypeError,
         r"currents must be a number or an array of numbers, got ndarray of dtype object"),
        (lambda: qn.lif_node(np.zeros((1, 2, 3), "datetime64[s]")), TypeError, r"dtype datetime64\[s\]"),
        (lambda: qn.rleaky(X, np.zeros((4, 4), np.complex64)), TypeError, r"weight must be a number or an array"),
        # A backward given the states in another order than its forward's (the torch layers return
        # (spikes, membranes)): the spikes would be membranes.
        (lambda: qn.lif_backward(tuple(qn.lif(X + 0.7, 0.9))[::-1], 0.9, grad_spikes=X), ValueError,
         r"states' spikes must hold the forward's spikes, 0.0 or 1.0, got 0.7 at \(0, 0, 0\): pass the states in "
         r"the order the forward returns them, \(membranes, spikes\)"),
        (lambda: qn.synaptic_backward(qn.SynapticStates(X, X, X + 0.5), 0.5, 0.9), ValueError,
         r"states' spikes must hold .* \(synaptic, membranes, spikes\)"),
        (lambda: qn.rleaky_backward(qn.RLeakyStates(*tuple(qn.rleaky(X + 0.7, np.zeros((4, 4), F32)))[::-1]),
                                    np.zeros((4, 4), F32), grad_spikes=X), ValueError,
         r"states' spikes must hold .* \(spikes, membranes\)"),
        # The native pass itself, called with spikes that are not: it names them, not spikes0.
        (lambda: _native.rleaky_backward(None, X, X + 0.5, X, np.zeros((2, 4), F32), np.zeros((2, 4), F32),
                                         np.float32(0.9), np.float32(1.0), np.zeros((4, 4), F32), "zero", "atan",
                                         2.0, False, 1),
         ValueError, r"spikes must be 0s and 1s: pass rleaky_forward's spikes"),
        (lambda: qn.set_result_memory_limit(True), TypeError, r"bytes must be an int, got bool"),
        (lambda: qn.set_result_memory_limit(-1), ValueError, r"bytes must be 0 or more, got -1"),
    ],
    ids=["dt", "tau-negative", "tau-nan", "v-leak", "alpha", "reset", "beta-shape", "alpha-none", "weight-shape",
         "spikes0", "surrogate-given", "tau-node", "states", "surrogate-parameter", "string", "object", "datetime",
         "complex", "states-reversed", "spikes-not-binary", "rleaky-states-reversed", "rleaky-native-spikes",
         "memory-limit-bool", "memory-limit-negative"],
)
def test_bad_arguments_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()
