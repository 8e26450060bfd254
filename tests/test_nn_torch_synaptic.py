"""quorvel_nn.torch.Synaptic against snntorch's Synaptic itself: float32 spikes, synaptic currents and
membranes bit for bit, gradients against its autograd in float64, the per-step call, torch.compile."""

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")
snn = pytest.importorskip("snntorch")

from quorvel_nn.torch import Synaptic  # noqa: E402

SURROGATES = {"atan": lambda: snn.surrogate.atan(alpha=2.0), "fast_sigmoid": lambda: snn.surrogate.fast_sigmoid(25)}



def snntorch_run(layer, currents, syn=None, mem=None):
    """snntorch's loop over t: spikes, synaptic currents and membranes stacked to [T, B, D]."""
    if syn is None:
        syn, mem = layer.reset_mem()
    spikes, currents_out, membranes = [], [], []
    for t in range(currents.shape[0]):
        spike, syn, mem = layer(currents[t], syn, mem)
        spikes.append(spike)
        currents_out.append(syn)
        membranes.append(mem)
    return torch.stack(spikes), torch.stack(currents_out), torch.stack(membranes)


def parameters(features, per_neuron, dtype=torch.float32):
    if per_neuron:
        return (torch.linspace(0.3, 0.95, features, dtype=dtype), torch.linspace(0.9, 0.5, features, dtype=dtype),
                torch.linspace(0.6, 1.2, features, dtype=dtype))
    return 0.8, 0.9, 0.9


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
@pytest.mark.parametrize("per_neuron", [False, True], ids=["shared", "per-neuron"])
def test_forward_is_snntorch_synaptic_float32(reset, per_neuron):
    currents = torch.randn(150, 4, 11, generator=torch.Generator().manual_seed(31)) * 0.5 + 0.08
    alpha, beta, threshold = parameters(11, per_neuron)
    ours = Synaptic(alpha, beta, threshold, reset=reset)(currents)
    with torch.no_grad():
        theirs = snntorch_run(snn.Synaptic(alpha=alpha, beta=beta, threshold=threshold, reset_mechanism=reset),
                              currents)
    for a, b in zip(ours, theirs):
        assert same_bits(a, b)
    assert 0.02 < float(ours[0].mean()) < 0.9


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
@pytest.mark.parametrize("surrogate", SURROGATES)
def test_gradients_match_snntorch_autograd_in_float64(reset, surrogate):
    generator = torch.Generator().manual_seed(32)
    currents = torch.randn(60, 3, 7, generator=generator) * 0.5 + 0.1
    weights = torch.randn(3, 60, 3, 7, generator=generator)
    start = torch.randn(2, 3, 7, generator=generator) * 0.3

    def loss(spikes, synaptic, membranes, w):
        return (spikes * w[0]).sum() + 0.3 * (synaptic * w[1]).sum() + 0.2 * (membranes * w[2]).sum()

    alpha, beta, threshold = (p.clone().requires_grad_() for p in parameters(7, True))
    x, syn0, mem0 = (t.clone().requires_grad_() for t in (currents, start[0], start[1]))
    layer = Synaptic(alpha, beta, threshold, reset=reset, surrogate=surrogate)
    loss(*layer(x, syn0, mem0), weights).backward()

    alpha64, beta64, threshold64 = (p.clone().requires_grad_() for p in parameters(7, True, torch.float64))
    x64, syn64, mem64 = (t.double().requires_grad_() for t in (currents, start[0], start[1]))
    theirs = snn.Synaptic(alpha=alpha64, beta=beta64, threshold=threshold64, reset_mechanism=reset,
                          spike_grad=SURROGATES[surrogate]())
    results64 = snntorch_run(theirs, x64, syn64, mem64)
    assert torch.equal(results64[0].float(), layer(currents, start[0], start[1])[0])
    loss(*results64, weights.double()).backward()
    for ours, want in [(x, x64), (syn0, syn64), (mem0, mem64), (alpha, alpha64), (beta, beta64),
                       (threshold, threshold64)]:
        scale = float(want.grad.abs().max())
        assert float((ours.grad.double() - want.grad).abs().max()) <= 2e-5 * scale


def test_the_per_step_call_is_snntorch_step():
    currents = torch.randn(30, 2, 5, generator=torch.Generator().manual_seed(33)) + 0.2
    ours, theirs = Synaptic(0.7, 0.85, threshold=0.8), snn.Synaptic(alpha=0.7, beta=0.85, threshold=0.8)
    syn, mem = torch.zeros(2, 5), torch.zeros(2, 5)
    syn_theirs, mem_theirs = theirs.reset_mem()
    for t in range(30):
        spike, syn, mem = ours(currents[t], syn, mem)
        with torch.no_grad():
            spike_theirs, syn_theirs, mem_theirs = theirs(currents[t], syn_theirs, mem_theirs)
        assert torch.equal(spike, spike_theirs) and same_bits(syn, syn_theirs) and same_bits(mem, mem_theirs)


def test_learned_parameters_are_the_layers_own_and_compile_to_the_eager_bits():
    torch._dynamo.reset()
    layer = Synaptic(torch.full((6,), 0.8), 0.9, 0.7, learn_alpha=True, learn_beta=True, learn_threshold=True)
    assert {name for name, _ in layer.named_parameters()} == {"alpha", "beta", "threshold"}
    currents = torch.randn(20, 3, 6, generator=torch.Generator().manual_seed(34)) + 0.3

    def run(module):
        x = currents.clone().requires_grad_()
        layer.zero_grad()
        spikes, synaptic, membranes = module(x, 0.1)
        (spikes.sum() + synaptic.pow(2).sum() + membranes.pow(2).sum()).backward()
        return [spikes, synaptic, membranes, x.grad] + [p.grad for p in layer.parameters()]

    for a, b in zip(run(layer), run(torch.compile(layer, fullgraph=True))):
        assert same_bits(a, b)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Synaptic(0.8, float("nan")), r"beta must be finite"),
        (lambda: Synaptic(0.8, 0.9, reset="soft"), r"reset must be one of 'subtract', 'zero', 'none', got 'soft'"),
        (lambda: Synaptic(0.8, 0.9, surrogate_parameter=-1.0), r"surrogate_parameter must be a positive finite"),
        (lambda: Synaptic(torch.ones(3) * 0.5, 0.9)(torch.ones(4, 2, 5)),
         r"alpha has shape \(3,\), which does not broadcast against a step of the current, \[2, 5\]"),
        (lambda: Synaptic(0.8, 0.9)(torch.ones(4, 2, 5), None, torch.ones(3)),
         r"the states \(initial_membrane \(3,\)\) fit neither reading of the current \[4, 2, 5\]: as one step they "
         r"must broadcast to \[4, 2, 5\], as a whole sequence \[T, B, ...\] to \[2, 5\]"),
    ],
    ids=["beta nan", "reset", "surrogate parameter", "alpha neurons", "initial_membrane"],
)
def test_bad_settings_name_the_argument(make, message):
    with pytest.raises(ValueError, match=message):
        make()
