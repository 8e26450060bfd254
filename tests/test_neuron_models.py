"""The README's table of neuron models: each row's gate and input, scanned, against the
library's own neuron stepped over time. Each case skips where its library is absent."""

import numpy as np
import pytest

from quorvel import fast_associative_scan

T, B, D = 60, 3, 5


@pytest.fixture
def currents():
    return np.random.default_rng(0).standard_normal((T, B, D)).astype(np.float32)  # [T, B, D]


def scan_time_major(gate, inputs, initial=0.0):
    """The scan of time-major inputs, as the README shows it: transposed views, no copies."""
    gate = np.broadcast_to(np.float32(gate), (B, T, D))
    states = fast_associative_scan(gate, inputs.transpose(1, 0, 2), np.full((B, D), initial, np.float32))
    return states.transpose(1, 0, 2)


def test_snntorch_leaky_without_reset(currents):
    torch = pytest.importorskip("torch")
    snn = pytest.importorskip("snntorch")
    beta = 0.8
    neuron = snn.Leaky(beta=beta, reset_mechanism="none")
    membrane, trace = neuron.init_leaky(), []
    for step in currents:
        _, membrane = neuron(torch.from_numpy(step), membrane)
        trace.append(membrane.detach().numpy())
    expected = np.stack(trace)
    np.testing.assert_allclose(scan_time_major(beta, currents / np.float32(1 - beta)), expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("decay_input", [True, False])
def test_spikingjelly_lif_node_below_threshold(currents, decay_input):
    torch = pytest.importorskip("torch")
    neuron_module = pytest.importorskip("spikingjelly.activation_based.neuron")
    tau = 4.0
    node = neuron_module.LIFNode(tau=tau, decay_input=decay_input, v_threshold=float("inf"), v_reset=0.0)
    trace = []
    for step in currents:
        node(torch.from_numpy(step))
        trace.append(node.v.detach().numpy().copy())
    inputs = currents if decay_input else currents * np.float32(tau)
    np.testing.assert_allclose(scan_time_major(1 - 1 / tau, inputs), np.stack(trace), rtol=1e-5, atol=1e-5)


def test_norse_leaky_integrator(currents):
    torch = pytest.importorskip("torch")
    norse = pytest.importorskip("norse.torch")
    tau_mem_inv, v_leak, dt = 100.0, 0.25, 0.001
    parameters = norse.LIBoxParameters(tau_mem_inv=torch.tensor(tau_mem_inv), v_leak=torch.tensor(v_leak))
    cell = norse.LIBoxCell(p=parameters, dt=dt)
    state, trace = None, []
    for step in currents:
        voltage, state = cell(torch.from_numpy(step), state)
        trace.append(voltage.detach().numpy())
    # norse starts the membrane at v_leak.
    scanned = scan_time_major(1 - dt * tau_mem_inv, currents + np.float32(v_leak), initial=v_leak)
    np.testing.assert_allclose(scanned, np.stack(trace), rtol=1e-5, atol=1e-5)


def test_nengo_lowpass(currents):
    nengo = pytest.importorskip("nengo")
    tau, dt = 0.01, 0.001
    expected = nengo.Lowpass(tau).filt(currents.reshape(T, -1), dt=dt, y0=0).reshape(T, B, D)
    np.testing.assert_allclose(scan_time_major(np.exp(-dt / tau), currents), expected, rtol=1e-5, atol=1e-5)
