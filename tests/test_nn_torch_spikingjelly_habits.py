"""spikingjelly's module habits on LIFNode, IFNode and ParametricLIFNode, against spikingjelly itself:
with its step_mode a layer returns the spikes alone and keeps its membrane from call to call until
reset() (functional.reset_net), store_v_seq keeps the sequence, its surrogate objects and keywords
are taken, and what cannot be honoured is refused by name."""

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")
pytest.importorskip("spikingjelly")

from spikingjelly.activation_based import functional, neuron, surrogate  # noqa: E402

from quorvel_nn.torch import IFNode, LIFNode, ParametricLIFNode  # noqa: E402

PAIRS = {
    "LIFNode": (lambda **k: LIFNode(tau=3.0, v_threshold=0.8, **k),
                lambda **k: neuron.LIFNode(tau=3.0, v_threshold=0.8, **k)),
    "IFNode": (lambda **k: IFNode(v_threshold=0.8, v_reset=None, **k),
               lambda **k: neuron.IFNode(v_threshold=0.8, v_reset=None, **k)),
    "ParametricLIFNode": (lambda **k: ParametricLIFNode(init_tau=2.5, **k),
                          lambda **k: neuron.ParametricLIFNode(init_tau=2.5, **k)),
}


def batches(seed):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.rand(12, 3, 2, 4, generator=generator) * 2.0 - 0.2).requires_grad_() for _ in range(2)]


def run(net, x, step_mode):
    return net(x) if step_mode == "m" else torch.stack([net(step) for step in x])


@pytest.mark.parametrize("step_mode", ["s", "m"])
@pytest.mark.parametrize("name", PAIRS)
def test_a_spikingjelly_network_runs_as_its_own_across_batches(name, step_mode):
    """Two batches, the second first without reset_net (the membrane goes on, as in spikingjelly),
    then after it: spikes and kept membranes bit for bit, input gradients within rounding."""
    ours_of, theirs_of = PAIRS[name]
    keywords = dict(step_mode=step_mode, detach_reset=True, surrogate_function=surrogate.ATan(alpha=3.0))
    ours, theirs = torch.nn.Sequential(ours_of(**keywords)), torch.nn.Sequential(theirs_of(**keywords))
    for reset in (False, True):
        if reset:
            functional.reset_net(ours)
            functional.reset_net(theirs)
        for x in batches(40 + reset):
            got, want = run(ours, x, step_mode), run(theirs, x, step_mode)
            assert same_bits(got.detach(), want.detach()) and 0.05 < float(want.detach().mean()) < 0.95
            assert same_bits(ours[0].v.detach(), theirs[0].v.detach())
            grads = [torch.autograd.grad((out * torch.linspace(-1, 2, 4)).sum(), x)[0] for out in (got, want)]
            torch.testing.assert_close(grads[0], grads[1], rtol=1e-5, atol=1e-6)
            ours[0].detach()
            theirs[0].detach()


@pytest.mark.parametrize("step_mode", ["s", "m"])
def test_store_v_seq_keeps_the_membranes_as_spikingjelly_and_set_step_mode_reaches_the_layer(step_mode):
    ours, theirs = LIFNode(store_v_seq=True), neuron.LIFNode(store_v_seq=True, detach_reset=True)
    functional.set_step_mode(torch.nn.Sequential(ours), step_mode)
    functional.set_step_mode(torch.nn.Sequential(theirs), step_mode)
    x = batches(42)[0].detach()
    assert same_bits(run(ours, x, step_mode), run(theirs, x, step_mode))
    assert same_bits(ours.v_seq, theirs.v_seq)
    ours.reset()
    assert ours.v == 0.0 and ours.v_seq is None


def test_the_default_mode_keeps_nothing_and_returns_v_seq():
    layer = LIFNode()
    x = batches(43)[0].detach()
    spikes, membranes = layer(x)
    again, _ = layer(x)
    assert same_bits(spikes, again) and layer.v == 0.0 and membranes.shape == x.shape


@pytest.mark.parametrize("make, error, message", [
    (lambda: LIFNode(detach_reset=False), NotImplementedError, r"detach_reset=False is not supported: .* pass "
                                                               r"detach_reset=True"),
    (lambda: IFNode(backend="cupy"), NotImplementedError, r"backend='cupy' is not supported"),
    (lambda: LIFNode(step_mode="multi"), ValueError, r"step_mode must be 'auto' .* got 'multi'"),
    (lambda: LIFNode(surrogate_function=surrogate.PiecewiseQuadratic()), ValueError,
     r"surrogate_function=.* has no native counterpart: pass spikingjelly's surrogate.Sigmoid\(alpha\) or "
     r"surrogate.ATan\(alpha\)"),
    (lambda: LIFNode(surrogate="atan", surrogate_function=surrogate.ATan()), ValueError,
     r"surrogate_function and surrogate, alpha or slope both choose"),
    (lambda: LIFNode(step_mode="s")(torch.zeros(2, 3), torch.zeros(2, 3)), TypeError,
     r"with step_mode='s' the layer keeps its membrane in layer.v"),
], ids=["detach_reset", "backend", "step_mode", "surrogate_function", "two surrogates", "initial"])
def test_what_cannot_be_honoured_is_refused_by_name(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_a_kept_membrane_of_another_shape_asks_for_reset_and_changes_nothing():
    layer = ParametricLIFNode(step_mode="s")
    layer(torch.ones(2, 3))
    kept = layer.v.clone()
    with pytest.raises(ValueError, match=r"layer.v has the shape \(2, 3\), a step of this input \(4, 3\): call "
                                         r"reset\(\)"):
        layer(torch.ones(4, 3))
    assert torch.equal(layer.v, kept)
    layer.reset()
    assert layer(torch.ones(4, 3)).shape == (4, 3)
