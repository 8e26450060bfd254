"""ParametricLIFNode against spikingjelly's ParametricLIFNode itself, on the CPU: spikes and v_seq
bit for bit in float32, dL/dcurrents, dL/dinitial and dL/dw against its float64 autograd."""

import pytest

torch = pytest.importorskip("torch")
neuron = pytest.importorskip("spikingjelly.activation_based.neuron")
surrogate = pytest.importorskip("spikingjelly.activation_based.surrogate")

from quorvel_nn.torch import ParametricLIFNode  # noqa: E402


def theirs(init_tau, decay_input, v_reset):
    return neuron.ParametricLIFNode(init_tau=init_tau, decay_input=decay_input, v_reset=v_reset, v_threshold=0.9,
                                    step_mode="m", store_v_seq=True, detach_reset=True,
                                    surrogate_function=surrogate.Sigmoid(alpha=4.0))


@pytest.mark.parametrize("decay_input", [True, False])
@pytest.mark.parametrize("v_reset", [0.0, -0.3, None], ids=["hard-0", "hard-neg", "soft"])
@pytest.mark.parametrize("init_tau", [2.0, 5.5])
def test_spikes_membranes_and_gradients_are_spikingjelly_parametric_lif(decay_input, v_reset, init_tau):
    generator = torch.Generator().manual_seed(int(init_tau * 10) + decay_input)
    steps, batch, features = 90, 3, 11
    currents = torch.randn(steps, batch, features, generator=generator) * 0.9 + 0.8
    weights = torch.randn(steps, batch, features, generator=generator)
    initial = torch.randn(batch, features, generator=generator) * 0.3

    ours = ParametricLIFNode(init_tau, decay_input, v_threshold=0.9, v_reset=v_reset)
    x, v0 = currents.clone().requires_grad_(), initial.clone().requires_grad_()
    spikes, membranes = ours(x, v0)
    ((spikes * weights).sum() + 0.1 * membranes.sum()).backward()

    node = theirs(init_tau, decay_input, v_reset)
    assert set(node.state_dict()) == set(ours.state_dict()) == {"w"}
    assert torch.equal(node.w.detach(), ours.w.detach())
    with torch.no_grad():
        node.v = initial.clone()
        assert torch.equal(node(currents), spikes)
    assert torch.equal(node.v_seq.view(torch.int32), membranes.detach().view(torch.int32))
    assert 0.01 < float(spikes.mean()) < 0.9

    node64 = theirs(init_tau, decay_input, v_reset).double()
    x64, v64 = currents.double().requires_grad_(), initial.double().requires_grad_()
    node64.v = v64
    spikes64 = node64(x64)
    assert torch.equal(spikes64.detach().float(), spikes.detach())
    ((spikes64 * weights.double()).sum() + 0.1 * node64.v_seq.sum()).backward()
    for got, want in ((x.grad, x64.grad), (v0.grad, v64.grad)):
        assert float((got.double() - want).abs().max()) <= 1e-5 * float(want.abs().max())
    # dL/dw = q*(1 - q) times the sum of dL/dh*f over every element, terms that can cancel (one case
    # here sums to 8e-4 from terms of about 1,000 in all): it is held to one float32 rounding of the
    # terms' magnitude, dL/dh (dL/dx, over q with decay_input) times a drive f of a few units.
    q = float(torch.sigmoid(node64.w))
    terms = float(x64.grad.abs().sum()) / (q if decay_input else 1.0) * 4.0 * q * (1 - q)
    assert float((ours.w.grad.double() - node64.w.grad).abs()) <= 6e-8 * terms


def test_one_step_at_a_time_is_the_whole_sequence():
    generator = torch.Generator().manual_seed(3)
    currents = torch.randn(20, 2, 3, 4, generator=generator) + 0.5
    layer = ParametricLIFNode(3.0, v_reset=None)
    spikes, membranes = layer(currents)
    membrane, stepped = torch.zeros(2, 3, 4), []
    for t in range(20):
        spike, membrane = layer(currents[t], membrane)
        stepped.append(spike)
    assert torch.equal(torch.stack(stepped), spikes)
    assert torch.equal(membrane, membranes[-1])


@pytest.mark.parametrize(
    "settings, message",
    [(dict(init_tau=1.0), r"init_tau must be a finite number above 1, got 1\.0"),
     (dict(v_threshold=1e39), r"v_threshold must be finite in float32"),
     (dict(v_reset=float("nan")), r"v_reset must be finite in float32")],
)
def test_layer_constants_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        ParametricLIFNode(**settings)
