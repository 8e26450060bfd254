"""quorvel_nn.torch.RLeaky against snntorch's RLeaky itself: the same parameters and state_dict, spikes
equal and membranes within float32 rounding (the feedback is an ordered sum of the selected weight
rows, not torch's matrix product), gradients against float64 autograd of the same steps (snntorch's spike
function returns float32, so its own loop cannot run in float64), the same bits on every thread
count."""

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")
snn = pytest.importorskip("snntorch")

from quorvel_nn.torch import RLeaky  # noqa: E402


def snntorch_loop(layer, currents, spk=None, mem=None):
    if spk is None:
        spk, mem = layer.init_rleaky()
    spikes, membranes = [], []
    for t in range(currents.shape[0]):
        spk, mem = layer(currents[t], spk, mem)
        spikes.append(spk)
        membranes.append(mem)
    return torch.stack(spikes), torch.stack(membranes)


def pair(reset, features=24):
    torch.manual_seed(71)
    theirs = snn.RLeaky(beta=torch.linspace(0.7, 0.95, features), linear_features=features, threshold=0.8,
                        reset_mechanism=reset)
    ours = RLeaky(beta=torch.linspace(0.7, 0.95, features), linear_features=features, threshold=0.8, reset=reset)
    ours.load_state_dict(theirs.state_dict())
    return ours, theirs


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
def test_spikes_are_snntorch_and_membranes_within_rounding(reset):
    ours, theirs = pair(reset)
    currents = torch.randn(100, 8, 24, generator=torch.Generator().manual_seed(72)) * 0.6 + 0.25
    spikes, membranes = ours(currents)
    with torch.no_grad():
        want_spikes, want_membranes = snntorch_loop(theirs, currents)
    assert torch.equal(spikes, want_spikes) and 0.05 < float(spikes.detach().mean()) < 0.6
    torch.testing.assert_close(membranes, want_membranes, rtol=0, atol=2e-5)


def reference64(x, beta, threshold, weight, bias, reset, held):
    """snntorch's RLeaky steps in float64 with the reset held at the float32 run's spikes `held` and the
    spikes' feedback through the atan surrogate (alpha 2): a function whose value is the held spike and
    whose derivative is the surrogate's."""
    m = torch.zeros_like(x[0])
    s = torch.zeros_like(x[0])
    spikes, membranes = [], []
    for t in range(x.shape[0]):
        r = held[t - 1] if t > 0 else torch.zeros_like(m)
        c = beta * m + x[t] + (s @ weight.t() + bias)
        m = c - r * threshold if reset == "subtract" else c - c * r
        smooth = torch.atan(torch.pi / 2 * 2.0 * (m - threshold)) / torch.pi
        s = held[t] + (smooth - smooth.detach())
        spikes.append(s)
        membranes.append(m)
    return torch.stack(spikes), torch.stack(membranes)


@pytest.mark.parametrize("reset", ["subtract", "zero"])
def test_gradients_match_float64_autograd_of_the_same_steps(reset):
    ours, theirs = pair(reset)
    generator = torch.Generator().manual_seed(73)
    currents = torch.randn(60, 4, 24, generator=generator) * 0.6 + 0.25
    w_s, w_m = torch.randn(2, 60, 4, 24, generator=generator)
    x = currents.clone().requires_grad_()
    spikes, membranes = ours(x)
    ((spikes * w_s).sum() + 0.3 * (membranes * w_m).sum()).backward()
    x64 = currents.double().requires_grad_()
    weight64 = theirs.recurrent.weight.detach().double().requires_grad_()
    bias64 = theirs.recurrent.bias.detach().double().requires_grad_()
    spikes64, membranes64 = reference64(x64, torch.linspace(0.7, 0.95, 24, dtype=torch.float64), 0.8, weight64, bias64,
                                        reset, spikes.detach().double())
    ((spikes64 * w_s.double()).sum() + 0.3 * (membranes64 * w_m.double()).sum()).backward()
    torch.testing.assert_close(membranes.detach().double(), membranes64.detach(), rtol=0, atol=2e-5)
    for got, want in [(x.grad, x64.grad), (ours.recurrent.weight.grad, weight64.grad),
                      (ours.recurrent.bias.grad, bias64.grad)]:
        assert float((got.double() - want).abs().max()) <= 1e-4 * float(want.abs().max())


def test_the_same_bits_on_every_thread_count_and_per_step():
    currents = torch.randn(40, 5, 24, generator=torch.Generator().manual_seed(74)) * 0.6 + 0.25
    results = []
    for threads in (1, 3, 7):
        layer, _ = pair("subtract")
        layer.threads = threads
        x = currents.clone().requires_grad_()
        spikes, membranes = layer(x)
        (spikes.sum() + membranes.pow(2).sum()).backward()
        results.append([spikes, membranes, x.grad, layer.recurrent.weight.grad, layer.recurrent.bias.grad])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert same_bits(a, b)
    layer, _ = pair("subtract")
    spk, mem, steps = None, None, []
    with torch.no_grad():
        for t in range(40):
            spk, mem = layer(currents[t], spk, mem)
            steps.append(mem)
    assert same_bits(torch.stack(steps), results[0][1].detach())


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: RLeaky(0.9, linear_features=0), r"linear_features must be a positive int .*, got 0"),
        (lambda: RLeaky(0.9, 4, reset="soft"), r"reset must be one of 'subtract', 'zero', 'none', got 'soft'"),
        (lambda: RLeaky(0.9, 4)(torch.ones(3, 2, 5)), r"current has 5 neurons \(its last axis\), the recurrent layer 4"),
        (lambda: RLeaky(0.9, 4)(torch.ones(3, 2, 4), torch.full((2, 4), 0.5)), r"spk must be 0s and 1s \(the spikes of the step before\)"),
    ],
    ids=["features", "reset", "neurons", "spk"],
)
def test_bad_arguments_name_what_to_change(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_compiled_gives_the_eager_bits():
    torch._dynamo.reset()
    layer, _ = pair("zero")
    currents = torch.randn(30, 3, 24, generator=torch.Generator().manual_seed(75)) * 0.6 + 0.25

    def run(module):
        layer.zero_grad()
        x = currents.clone().requires_grad_()
        spikes, membranes = module(x, None, 0.1)
        (spikes.sum() + membranes.pow(2).sum()).backward()
        return [spikes, membranes, x.grad, layer.recurrent.weight.grad, layer.recurrent.bias.grad]

    # The operators themselves: test_nn_torch_compile's opcheck of every neuron.
    for a, b in zip(run(layer), run(torch.compile(layer, fullgraph=True))):
        assert same_bits(a, b)


@pytest.mark.parametrize("bad", [float("inf"), float("-inf"), float("nan")])
def test_a_weight_that_is_not_finite_reaches_the_membranes_as_in_snntorch(bad):
    """snntorch's feedback is a dense product: a non-finite W[i, k] makes neuron i's drive NaN (inf * 0)
    or infinite whether or not neuron k spiked, where a sum of the selected weights would skip it."""
    ours, theirs = pair("subtract")
    with torch.no_grad():
        for layer in (ours, theirs):
            layer.recurrent.weight[3, 7] = bad
            layer.recurrent.weight[11, 0] = bad
    currents = torch.randn(30, 4, 24, generator=torch.Generator().manual_seed(73)) * 0.6 + 0.25
    with torch.no_grad():
        spikes, membranes = ours(currents)
        want_spikes, want_membranes = snntorch_loop(theirs, currents)
    assert torch.equal(torch.isnan(membranes), torch.isnan(want_membranes))
    assert torch.equal(torch.isinf(membranes), torch.isinf(want_membranes))
    assert bool(torch.isnan(membranes[:, :, 3]).all())  # NaN from the first step (inf * 0 there)
    finite = torch.isfinite(want_membranes)
    torch.testing.assert_close(membranes[finite], want_membranes[finite], rtol=0, atol=2e-5)
    assert torch.equal(spikes, want_spikes)


def one_to_one_pair(reset, V, learn_recurrent=True):
    theirs = snn.RLeaky(beta=torch.linspace(0.6, 0.9, 6), all_to_all=False, V=V, threshold=0.7,
                        reset_mechanism=reset, learn_recurrent=learn_recurrent)
    ours = RLeaky(beta=torch.linspace(0.6, 0.9, 6), all_to_all=False, V=V, threshold=0.7, reset=reset,
                  learn_recurrent=learn_recurrent)
    return ours, theirs


@pytest.mark.parametrize("V", [0.5, torch.linspace(-0.4, 0.8, 6)], ids=["number", "per neuron"])
@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
def test_one_to_one_feedback_is_snntorchs_bit_for_bit_with_its_gradients(reset, V):
    ours, theirs = one_to_one_pair(reset, V)
    x = (torch.randn(40, 3, 6, generator=torch.Generator().manual_seed(73)) * 0.5 + 0.3).requires_grad_()
    spikes, membranes = ours(x)
    want_spikes, want_membranes = snntorch_loop(theirs, x)
    assert same_bits(spikes.detach(), want_spikes.detach()) and same_bits(membranes.detach(), want_membranes.detach())
    assert 0.05 < float(spikes.detach().mean()) < 0.95
    got = torch.autograd.grad((spikes.sum() + membranes.square().sum()), (x, ours.V))
    want = torch.autograd.grad((want_spikes.sum() + want_membranes.square().sum()), (x, theirs.V))
    for mine, reference in zip(got, want):
        torch.testing.assert_close(mine, reference, rtol=1e-5, atol=1e-5)
    steps, (spk, mem) = [], (None, None)  # one step per call, the states passed: the same bits
    for t in range(x.shape[0]):
        spk, mem = ours(x[t], spk, mem)
        steps.append(mem)
    assert same_bits(torch.stack(steps).detach(), membranes.detach())


def test_one_to_one_state_dicts_load_strictly_both_ways_and_v_follows_learn_recurrent():
    ours, theirs = one_to_one_pair("subtract", torch.linspace(-0.4, 0.8, 6))
    with torch.no_grad():
        theirs.V.mul_(2)
    ours.load_state_dict(theirs.state_dict())
    assert torch.equal(ours.V, theirs.V) and ours.recurrent.V is ours.V
    theirs.load_state_dict(ours.state_dict())
    fixed, _ = one_to_one_pair("zero", 0.5, learn_recurrent=False)
    assert not fixed.V.requires_grad and "V" in dict(fixed.named_buffers())
    with pytest.raises(TypeError, match="all_to_all must be True .* or False"):
        RLeaky(0.9, 4, all_to_all="no")
