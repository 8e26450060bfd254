"""The torch layer of quorvel_nn against autograd through a loop over t."""

import itertools

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from quorvel_nn.torch import LeakyIntegrateAndFire, atan, fast_sigmoid, scan, sigmoid  # noqa: E402
from quorvel_nn.torch import _autograd  # noqa: E402


def loop_scan(gate, inputs, initial, reverse=False):
    """The recurrence as a Python loop of torch operations, differentiated by torch itself."""
    batch, steps, features = inputs.shape
    gate = gate.expand(batch, steps, features)
    state = initial.expand(batch, features)
    states = [None] * steps
    for t in range(steps - 1, -1, -1) if reverse else range(steps):
        state = gate[:, t] * state + (1 - gate[:, t]) * inputs[:, t]
        states[t] = state
    return torch.stack(states, dim=1)


GATE_SHAPES = {
    "per-feature": lambda b, t, d: (d,),
    "per-row": lambda b, t, d: (b, 1, d),
    "time-varying": lambda b, t, d: (b, t, d),
}


def make_inputs(shape, gate_kind, time_major, seed=0):
    generator = torch.Generator().manual_seed(seed)
    batch, steps, features = shape
    gate = torch.rand(GATE_SHAPES[gate_kind](*shape), generator=generator) * 0.9 + 0.05
    if time_major:
        inputs = torch.randn(steps, batch, features, generator=generator).transpose(0, 1)
    else:
        inputs = torch.randn(shape, generator=generator)
    initial = torch.randn(batch, features, generator=generator)
    upstream = torch.randn(shape, generator=generator)
    return gate, inputs, initial, upstream


def gradients(function, tensors, wanted, upstream, reverse, dtype=torch.float32):
    leaves = [t.detach().to(dtype).requires_grad_(w) for t, w in zip(tensors, wanted)]
    states = function(*leaves, reverse=reverse)
    (states * upstream.to(dtype)).sum().backward()
    return states, [leaf.grad for leaf in leaves]


REQUIRES_GRAD = [w for w in itertools.product([False, True], repeat=3) if any(w)]


@pytest.mark.parametrize("wanted", REQUIRES_GRAD, ids=lambda w: "+".join(n for n, x in zip("gus", w) if x))
@pytest.mark.parametrize("time_major", [False, True], ids=["c-order", "time-major"])
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("gate_kind", GATE_SHAPES)
def test_values_and_gradients_match_autograd_through_the_loop(gate_kind, reverse, time_major, wanted):
    tensors = make_inputs((3, 40, 7), gate_kind, time_major)
    *arguments, upstream = tensors
    states, got = gradients(scan, arguments, wanted, upstream, reverse)
    loop_states, loop32 = gradients(loop_scan, arguments, wanted, upstream, reverse)
    _, loop64 = gradients(loop_scan, arguments, wanted, upstream, reverse, torch.float64)

    # Both evaluate g*h, 1-g, (1-g)*u and the sum one float32 rounding at a time.
    assert torch.equal(states, loop_states)
    for name, mine, reference32, reference64, required in zip("gus", got, loop32, loop64, wanted):
        if not required:
            assert mine is None, name
            continue
        assert mine.dtype == torch.float32 and mine.shape == arguments["gus".index(name)].shape, name
        torch.testing.assert_close(mine, reference32, rtol=1e-4, atol=1e-5, msg=name)
        torch.testing.assert_close(mine.double(), reference64, rtol=1e-4, atol=1e-5, msg=name)


def test_gradient_of_a_result_read_time_major():
    """A loss on a transposed view of the result sends a non-contiguous dL/dh back."""
    gate, inputs, initial, _ = make_inputs((4, 30, 5), "per-feature", time_major=True)
    gate.requires_grad_()
    inputs.requires_grad_()
    loss = scan(gate, inputs, initial).transpose(0, 1)[::2].square().sum()
    loss.backward()
    gate_loop, inputs_loop = gate.detach().clone().requires_grad_(), inputs.detach().clone().requires_grad_()
    loop_scan(gate_loop, inputs_loop, initial).transpose(0, 1)[::2].square().sum().backward()
    torch.testing.assert_close(gate.grad, gate_loop.grad, rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(inputs.grad, inputs_loop.grad, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda t: t.double(), "gate has dtype torch.float64; fast_associative_scan computes in float32: pass gate.float()"),
        (lambda t: t.half(), "gate has dtype torch.float16"),
        (lambda t: t.to("meta"), "gate is on meta; fast_associative_scan runs on the CPU: pass gate.cpu()"),
    ],
    ids=["float64", "float16", "other device"],
)
def test_other_dtypes_and_devices_are_refused_with_what_to_convert(change, message):
    gate, inputs, initial, _ = make_inputs((2, 5, 3), "per-feature", time_major=False)
    with pytest.raises(TypeError) as error:
        scan(change(gate), inputs, initial)
    assert message in str(error.value)


def test_leaky_integrate_and_fire_layer_matches_the_same_layer_as_a_loop():
    torch.manual_seed(1)
    steps, batch, features = 60, 3, 8
    layer = LeakyIntegrateAndFire(features, beta=0.8, threshold=0.5)
    current = (2 * torch.rand(steps, batch, features)).requires_grad_()
    spikes, membrane = layer(current)
    assert spikes.shape == membrane.shape == (steps, batch, features)
    assert set(spikes.unique().tolist()) <= {0.0, 1.0} and 0 < spikes.mean() < 1
    (spikes.sum() + membrane.square().sum()).backward()

    decay_logit = layer.decay_logit.detach().clone().requires_grad_()
    current_loop = current.detach().clone().requires_grad_()
    membrane_loop = loop_scan(torch.sigmoid(decay_logit), current_loop.transpose(0, 1), torch.zeros(batch, features))
    membrane_loop = membrane_loop.transpose(0, 1)
    spikes_loop = fast_sigmoid(membrane_loop - 0.5, slope=5.0)
    (spikes_loop.sum() + membrane_loop.square().sum()).backward()

    assert torch.equal(membrane, membrane_loop) and torch.equal(spikes, spikes_loop)
    torch.testing.assert_close(current.grad, current_loop.grad, rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(layer.decay_logit.grad, decay_logit.grad, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize(
    "surrogate, parameter, derivative, rtol",
    [
        (fast_sigmoid, 4.0, lambda x, k: 1 / (1 + k * x.abs()) ** 2, 1e-6),
        (atan, 3.0, lambda x, a: a / 2 / (1 + (np.pi / 2 * a * x) ** 2), 1e-6),
        # spikingjelly's float32 (1 - s) * s loses digits where s is near 1 (4e-5 at 4 * 2.0).
        (sigmoid, 4.0, lambda x, a: a * torch.sigmoid(a * x) * (1 - torch.sigmoid(a * x)), 1e-4),
    ],
    ids=["fast_sigmoid", "atan", "sigmoid"],
)
def test_surrogates_spike_above_zero_and_pass_their_derivative_back(surrogate, parameter, derivative, rtol):
    excess = torch.tensor([-1.0, -0.1, 0.0, 0.2, 2.0], requires_grad=True)
    spikes = surrogate(excess, parameter)
    (spikes * torch.arange(1.0, 6.0)).sum().backward()
    assert spikes.tolist() == [0.0, 0.0, 0.0, 1.0, 1.0]
    expected = derivative(excess.detach().double(), parameter) * torch.arange(1.0, 6.0, dtype=torch.float64)
    torch.testing.assert_close(excess.grad.double(), expected, rtol=rtol, atol=0)


@pytest.mark.parametrize("surrogate, name", [(fast_sigmoid, "slope"), (atan, "alpha")])
@pytest.mark.parametrize("value", [0.0, -1.0, float("nan"), float("inf")])
def test_surrogate_parameters_must_be_positive(surrogate, name, value):
    with pytest.raises(ValueError, match=f"{name} must be a positive finite number"):
        surrogate(torch.zeros(3), value)


def test_reading_the_tensors_in_place():
    """The forward pass hands the scan views of the tensors' own memory, expanded gates included."""
    gate = torch.full((1, 1, 4), 0.5).expand(2, 6, 4)
    inputs = torch.randn(6, 2, 4).transpose(0, 1)
    initial = torch.zeros(2, 4)
    view = _autograd._numpy_view(gate, "gate")
    assert view.strides == (0, 0, 4) and np.shares_memory(view, gate.numpy())
    assert np.shares_memory(_autograd._numpy_view(inputs, "inputs"), inputs.numpy())
    assert torch.equal(scan(gate, inputs, initial), loop_scan(gate, inputs, initial))


def test_second_order_gradients_raise_instead_of_dropping_terms():
    """A gradient penalty differentiates the backward pass, which runs outside torch's graph."""
    gate = torch.full((3,), 0.5, requires_grad=True)
    inputs = torch.randn(2, 5, 3, requires_grad=True)
    states = scan(gate, inputs, torch.zeros(2, 3))
    (grad_gate,) = torch.autograd.grad(states.square().sum(), gate, create_graph=True)
    with pytest.raises(RuntimeError, match="differentiate twice"):
        grad_gate.sum().backward()


@pytest.mark.parametrize(
    "gate", [0.75, np.float32(0.75), np.full(4, 0.75, np.float32), np.full((1, 1, 4), 0.75)[..., ::-1]],
    ids=["float", "numpy scalar", "numpy array", "numpy float64 view"],
)
def test_numbers_and_arrays_are_constant_gates(gate):
    inputs = torch.randn(6, 2, 4).transpose(0, 1).requires_grad_()
    states = scan(gate, inputs, 0.0)
    expected = loop_scan(torch.full((4,), 0.75), inputs.detach(), torch.zeros(2, 4))
    assert torch.equal(states, expected)
    states.sum().backward()
    assert inputs.grad is not None and inputs.grad.shape == inputs.shape


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (("0.5", torch.randn(2, 5, 3), torch.zeros(2, 3)), TypeError, "gate must be a torch.Tensor, a Python number"),
        ((torch.rand(4), torch.randn(2, 5, 3), torch.zeros(2, 3)), ValueError, "gate of shape (4,) does not broadcast"),
        ((torch.rand(3), torch.randn(5, 3), torch.zeros(3)), ValueError, "inputs must be a (B, T, D) array"),
        # Time-major [T, B, D] = [5, 2, 3] currents passed without the transpose.
        ((torch.rand(3), torch.randn(5, 2, 3), torch.zeros(2, 3)), ValueError, "time-major [T, B, D] inputs go in as"),
    ],
    ids=["gate of another type", "gate that does not broadcast", "2-d inputs", "time-major inputs not transposed"],
)
def test_bad_arguments_are_named_in_the_error(arguments, error, message):
    with pytest.raises(error) as raised:
        scan(*arguments)
    assert message in str(raised.value)


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"beta": 1.0}, "beta must lie strictly between 0 and 1, got 1.0"),
        ({"beta": 0.0}, "beta must lie strictly between 0 and 1, got 0.0"),
        ({"beta": float("nan")}, "beta must lie strictly between 0 and 1"),
        ({"features": 0}, "features must be a positive int"),
    ],
)
def test_leaky_integrate_and_fire_refuses_bad_settings(settings, message):
    with pytest.raises(ValueError) as raised:
        LeakyIntegrateAndFire(**{"features": 4, **settings})
    assert message in str(raised.value)


@pytest.mark.parametrize(
    "shape, message",
    [((10,), "got shape (10,)"), ((10, 2, 5), "got shape (10, 2, 5)"), ((3, 5), "got shape (3, 5)")],
    ids=["1-d current", "wrong number of features", "one step of the wrong number of features"],
)
def test_leaky_integrate_and_fire_names_a_current_of_the_wrong_shape(shape, message):
    with pytest.raises(ValueError, match="current must have 4 neurons on its last axis") as raised:
        LeakyIntegrateAndFire(4)(torch.randn(*shape))
    assert message in str(raised.value)


def test_gradients_match_snntorch_leaky_without_reset():
    """snntorch's Leaky(beta, reset_mechanism="none") is the scan of x / (1 - beta); torch's autograd
    through snntorch's own loop and the scan's backward give the same gradients of the currents
    and of a learned beta."""
    snn = pytest.importorskip("snntorch")
    steps, batch, features = 50, 3, 6
    generator = torch.Generator().manual_seed(3)
    currents = torch.randn(steps, batch, features, generator=generator, dtype=torch.float64)
    upstream = torch.randn(steps, batch, features, generator=generator, dtype=torch.float64)
    beta = torch.rand(features, generator=generator, dtype=torch.float64) * 0.5 + 0.4

    x_loop, beta_loop = currents.clone().requires_grad_(), beta.clone().requires_grad_()
    neuron = snn.Leaky(beta=beta_loop, reset_mechanism="none")
    membrane, trace = neuron.init_leaky(), []
    for step in x_loop:
        _, membrane = neuron(step, membrane)
        trace.append(membrane)
    (torch.stack(trace) * upstream).sum().backward()

    x_scan, beta_scan = currents.float().requires_grad_(), beta.float().requires_grad_()
    states = scan(beta_scan, (x_scan / (1 - beta_scan)).transpose(0, 1), 0.0).transpose(0, 1)
    (states * upstream.float()).sum().backward()
    torch.testing.assert_close(states.double(), torch.stack(trace).detach(), rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(x_scan.grad.double(), x_loop.grad, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(beta_scan.grad.double(), beta_loop.grad, rtol=1e-4, atol=1e-4)
