"""quorvel_nn.torch.Leaky against snntorch's Leaky itself: the float32 forward bit for bit, and the
gradients against torch's autograd through snntorch's loop in float64."""

import pytest

torch = pytest.importorskip("torch")
snn = pytest.importorskip("snntorch")
from snntorch import surrogate  # noqa: E402

from quorvel_nn.torch import Leaky  # noqa: E402

RESETS = ["subtract", "zero", "none"]
SURROGATES = {"atan": lambda: surrogate.atan(alpha=2.0), "fast_sigmoid": lambda: surrogate.fast_sigmoid(slope=25.0)}


def snntorch_run(layer, currents):
    """Spikes and membranes [T, B, D] of an snntorch Leaky over time-major currents, from zero membranes."""
    mem = torch.zeros(currents.shape[1:], dtype=currents.dtype)
    spikes, membranes = [], []
    for t in range(currents.shape[0]):
        spike, mem = layer(currents[t], mem)
        spikes.append(spike)
        membranes.append(mem)
    return torch.stack(spikes), torch.stack(membranes)


def parameters(kind, features, generator):
    if kind == "shared":
        return torch.tensor(0.9), torch.tensor(1.0)
    return (torch.rand(features, generator=generator) * 0.4 + 0.6,
            torch.rand(features, generator=generator) * 0.8 + 0.6)


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("kind", ["shared", "per-neuron"])
@pytest.mark.parametrize("shape", [(100, 4, 16), (500, 2, 33)], ids=str)
def test_forward_is_snntorch_float32_bit_for_bit(reset, kind, shape):
    generator = torch.Generator().manual_seed(sum(shape))
    currents = torch.randn(shape, generator=generator) * 0.7 + 0.3
    beta, threshold = parameters(kind, shape[2], generator)
    with torch.no_grad():
        want_spikes, want_membranes = snntorch_run(snn.Leaky(beta=beta, threshold=threshold,
                                                             reset_mechanism=reset), currents)
        spikes, membranes = Leaky(beta, threshold, reset=reset)(currents)
    assert torch.equal(spikes, want_spikes)
    assert torch.equal(membranes.view(torch.int32), want_membranes.view(torch.int32))
    assert 0.02 < float(spikes.mean()) < 0.9


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("name", list(SURROGATES))
def test_gradients_match_snntorch_autograd_in_float64(reset, name):
    generator = torch.Generator().manual_seed(3)
    steps, batch, features = 80, 3, 9
    currents = torch.randn(steps, batch, features, generator=generator) * 0.7 + 0.3
    beta, threshold = parameters("per-neuron", features, generator)
    weights = torch.randn(steps, batch, features, generator=generator)

    ours = Leaky(beta, threshold, reset=reset, surrogate=name, learn_beta=True, learn_threshold=True)
    x = currents.clone().requires_grad_()
    spikes, membranes = ours(x)
    ((spikes * weights).sum() + 0.1 * membranes.sum()).backward()

    theirs = snn.Leaky(beta=beta.double(), threshold=threshold.double(), reset_mechanism=reset,
                       spike_grad=SURROGATES[name](), learn_beta=True, learn_threshold=True)
    x64 = currents.double().requires_grad_()
    spikes64, membranes64 = snntorch_run(theirs, x64)
    assert torch.equal(spikes64.detach().float(), spikes.detach())  # the same spike trains
    ((spikes64 * weights.double()).sum() + 0.1 * membranes64.sum()).backward()

    for got, want in [(x.grad, x64.grad), (ours.beta.grad, theirs.beta.grad),
                      (ours.threshold.grad, theirs.threshold.grad)]:
        scale = float(want.abs().max())
        assert float((got.double() - want).abs().max()) <= 1e-5 * scale


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Leaky(0.9, reset="soft"), r"reset must be one of 'subtract', 'zero', 'none', got 'soft'"),
        (lambda: Leaky(0.9, surrogate="erf"), r"surrogate must be one of 'atan', 'fast_sigmoid', 'sigmoid', got 'erf'"),
        (lambda: Leaky(0.9, surrogate="fast_sigmoid", alpha=2.0),
         r"alpha does not apply to surrogate='fast_sigmoid', which takes slope"),
        (lambda: Leaky(0.9, threshold=float("inf")), r"threshold must be finite, got inf"),
        (lambda: Leaky(float("nan")), r"beta must be finite"),
        (lambda: Leaky(0.9, alpha=0.0), r"alpha must be a positive finite number, got 0\.0"),
    ],
)
def test_bad_settings_name_the_argument(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize(
    "currents, initial, message",
    [
        (torch.zeros(()), None, r"current must have at least one axis \(the neurons\), got a 0-d tensor"),
        (torch.zeros(5), None, r"beta has shape \(4,\), which does not broadcast against a step of the current, \[5\] "
                               r"\(one step \[5\]\)"),
        (torch.zeros(5, 2, 3), None, r"beta has shape \(4,\), which does not broadcast against a step of the current, "
                                     r"\[2, 3\] \(a step of the sequence \[5, 2, 3\]\)"),
        (torch.zeros(5, 2, 4), torch.zeros(3, 4), r"the states \(initial \(3, 4\)\) fit neither reading of the current "
                                                  r"\[5, 2, 4\]: as one step they must broadcast to \[5, 2, 4\], as a "
                                                  r"whole sequence \[T, B, ...\] to \[2, 4\]"),
        (torch.zeros(5, 2, 4), torch.zeros(1, 5, 2, 4), r"fit neither reading of the current \[5, 2, 4\]"),
        # float() would read the string as 0.
        (torch.zeros(5, 2, 4), "0", r"initial must be a tensor or a number, got str '0'"),
    ],
)
def test_bad_calls_name_the_argument(currents, initial, message):
    layer = Leaky(torch.full((4,), 0.9))
    with pytest.raises(TypeError if isinstance(initial, str) else ValueError, match=message):
        layer(currents, initial)


def test_beta_outside_the_unit_interval_is_clamped_as_snntorch_clamps_it():
    currents = torch.randn(30, 2, 3, generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        want, _ = snntorch_run(snn.Leaky(beta=torch.tensor(1.3)), currents)
        got, _ = Leaky(1.3)(currents)
    assert torch.equal(got, want)
