"""lif_node_forward against spikingjelly's LIFNode itself, on the CPU in float32, bit for bit."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
neuron = pytest.importorskip("spikingjelly.activation_based.neuron")

from helpers import lif_node_forward  # noqa: E402


@pytest.mark.parametrize("decay_input", [True, False])
@pytest.mark.parametrize("v_reset", [0.0, None], ids=["hard", "soft"])
@pytest.mark.parametrize("tau", [2.0, 3.7])
def test_spikes_and_membranes_are_spikingjelly_float32(decay_input, v_reset, tau):
    generator = torch.Generator().manual_seed(int(tau * 10) + decay_input)
    steps, batch, features = 200, 3, 17
    currents = torch.randn(steps, batch, features, generator=generator) * 0.8 + 0.6
    node = neuron.LIFNode(tau=tau, decay_input=decay_input, v_reset=v_reset, step_mode="m", store_v_seq=True,
                          detach_reset=True)
    with torch.no_grad():
        want_spikes = node(currents)
    charged, spikes, membranes = lif_node_forward(
        currents.numpy().transpose(1, 0, 2), np.zeros((batch, features), np.float32), tau, decay_input, 1.0,
        v_reset, True)
    assert np.array_equal(spikes.transpose(1, 0, 2), want_spikes.numpy())
    assert np.array_equal(membranes.transpose(1, 0, 2).view(np.uint32), node.v_seq.numpy().view(np.uint32))
    assert 0.02 < float(want_spikes.mean()) < 0.9


@pytest.mark.parametrize("decay_input", [True, False])
@pytest.mark.parametrize("v_reset", [0.0, None], ids=["hard", "soft"])
def test_gradients_match_spikingjelly_autograd_in_float64(decay_input, v_reset):
    from spikingjelly.activation_based import surrogate

    from quorvel_nn.torch import LIFNode

    generator = torch.Generator().manual_seed(7)
    steps, batch, features = 80, 3, 9
    currents = torch.randn(steps, batch, features, generator=generator) * 0.8 + 0.6
    weights = torch.randn(steps, batch, features, generator=generator)

    x = currents.clone().requires_grad_()
    spikes, membranes = LIFNode(tau=2.0, decay_input=decay_input, v_reset=v_reset)(x)
    ((spikes * weights).sum() + 0.1 * membranes.sum()).backward()

    node = neuron.LIFNode(tau=2.0, decay_input=decay_input, v_reset=v_reset, step_mode="m", store_v_seq=True,
                          detach_reset=True, surrogate_function=surrogate.Sigmoid(alpha=4.0))
    x64 = currents.double().requires_grad_()
    spikes64 = node(x64)
    assert torch.equal(spikes64.detach().float(), spikes.detach())
    ((spikes64 * weights.double()).sum() + 0.1 * node.v_seq.sum()).backward()
    scale = float(x64.grad.abs().max())
    assert float((x.grad.double() - x64.grad).abs().max()) <= 1e-5 * scale


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(tau=1.0), r"tau must be a number above 1, finite in float32, got 1\.0"),
        (dict(tau=1e39), r"tau must be a number above 1, finite in float32, got 1e\+39"),
        (dict(v_threshold=1e39), r"v_threshold must be finite in float32 \(within \+-3\.4e38\), got 1e\+39"),
        (dict(v_reset=-1e39), r"v_reset must be finite in float32 \(within \+-3\.4e38\), got -1e\+39"),
        (dict(v_reset=float("nan")), r"v_reset must be finite in float32"),
    ],
    ids=["tau 1", "tau 1e39", "v_threshold 1e39", "v_reset -1e39", "v_reset nan"],
)
def test_layer_constants_are_refused_where_float32_cannot_hold_them(settings, message):
    from quorvel_nn.torch import LIFNode

    with pytest.raises(ValueError, match=message):
        LIFNode(**settings)


@pytest.mark.parametrize("v_reset", [0.0, -0.5, None], ids=["hard-0", "hard-neg", "soft"])
def test_if_node_is_spikingjelly_if_node(v_reset):
    from spikingjelly.activation_based import surrogate

    from quorvel_nn.torch import IFNode

    generator = torch.Generator().manual_seed(11)
    currents = torch.randn(120, 3, 9, generator=generator) * 0.6 + 0.15
    weights = torch.randn(120, 3, 9, generator=generator)
    x = currents.clone().requires_grad_()
    spikes, membranes = IFNode(v_threshold=0.9, v_reset=v_reset)(x)
    ((spikes * weights).sum() + 0.1 * membranes.sum()).backward()

    def theirs():
        return neuron.IFNode(v_threshold=0.9, v_reset=v_reset, step_mode="m", store_v_seq=True, detach_reset=True,
                             surrogate_function=surrogate.Sigmoid(alpha=4.0))

    node = theirs()
    with torch.no_grad():
        assert torch.equal(node(currents), spikes)
    assert torch.equal(node.v_seq.view(torch.int32), membranes.detach().view(torch.int32))
    assert 0.02 < float(spikes.mean()) < 0.9
    node64 = theirs()
    x64 = currents.double().requires_grad_()
    spikes64 = node64(x64)
    ((spikes64 * weights.double()).sum() + 0.1 * node64.v_seq.sum()).backward()
    assert float((x.grad.double() - x64.grad).abs().max()) <= 1e-5 * float(x64.grad.abs().max())


def test_snntorch_leaky_of_beta_one_is_integrate_and_fire():
    threshold = 1 + 1 / 1024
    # Currents in eighths against a threshold of 1 + 1/1024: every sum is exact and none meets the
    # threshold (that would take 128 spikes), so snntorch's order (the reset from the step before, a spike
    # where m > threshold) and spikingjelly's (charge, a spike where h >= threshold, reset within the step)
    # are the same model, bit for bit.
    snn = pytest.importorskip("snntorch")
    from quorvel_nn.torch import IFNode, Leaky

    eighths = torch.randint(-4, 9, (60, 2, 7), generator=torch.Generator().manual_seed(12)).float() / 8
    ours_leaky = Leaky(beta=1.0, threshold=threshold)
    spikes, membranes = ours_leaky(eighths)
    mem, theirs = torch.zeros(2, 7), []
    for t in range(60):
        spike, mem = snn.Leaky(beta=1.0, threshold=threshold)(eighths[t], mem)
        theirs.append(mem)
    assert torch.equal(membranes.view(torch.int32), torch.stack(theirs).view(torch.int32))
    if_spikes, if_membranes = IFNode(v_threshold=threshold, v_reset=None)(eighths)
    assert torch.equal(spikes, if_spikes) and float(spikes.mean()) > 0.05
    assert torch.equal(membranes - spikes * (threshold), if_membranes)
