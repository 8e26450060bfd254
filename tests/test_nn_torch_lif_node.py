"""lif_node_forward against spikingjelly's LIFNode itself, on the CPU in float32, bit for bit."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
neuron = pytest.importorskip("spikingjelly.activation_based.neuron")

from quorvel_nn import _native  # noqa: E402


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
    charged, spikes, membranes = _native.lif_node_forward(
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
