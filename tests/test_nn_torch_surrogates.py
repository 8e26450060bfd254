"""Every surrogate through every layer with a reset, against the library whose neuron the layer
reproduces, in float64 autograd: snntorch's Leaky (its atan, fast_sigmoid and sigmoid, the last
being spikingjelly's Sigmoid with alpha = slope) and spikingjelly's LIFNode (its ATan and Sigmoid;
the fast sigmoid given to it as a surrogate function of its own). And the thread count changes no
bit of a layer's results."""

import pytest

torch = pytest.importorskip("torch")
snn = pytest.importorskip("snntorch")
neuron = pytest.importorskip("spikingjelly.activation_based.neuron")
from snntorch import surrogate as snn_surrogate  # noqa: E402
from spikingjelly.activation_based import surrogate as sj_surrogate  # noqa: E402

from quorvel_nn.surrogates import SNNTORCH_SURROGATES, SURROGATES  # noqa: E402
from neuron_layers import NEURON_LAYERS  # noqa: E402
from quorvel_nn.torch import LIFNode, Leaky, fast_sigmoid  # noqa: E402

SNNTORCH = {"atan": lambda a: snn_surrogate.atan(alpha=a), "fast_sigmoid": lambda k: snn_surrogate.fast_sigmoid(slope=k),
            "sigmoid": lambda a: snn_surrogate.sigmoid(slope=a)}
SPIKINGJELLY = {"atan": lambda a: sj_surrogate.ATan(alpha=a), "sigmoid": lambda a: sj_surrogate.Sigmoid(alpha=a),
                "fast_sigmoid": lambda k: (lambda x: fast_sigmoid(x, k))}


def close(got, want, tolerance=1e-5):
    scale = float(want.abs().max())
    assert float((got.double() - want).abs().max()) <= tolerance * scale


@pytest.mark.parametrize("name", list(SURROGATES))
@pytest.mark.parametrize("reset", ["subtract", "zero"])
def test_leaky_takes_every_surrogate_as_snntorch_has_it(name, reset):
    generator = torch.Generator().manual_seed(11)
    steps, batch, features = 60, 3, 7
    currents = torch.randn(steps, batch, features, generator=generator) * 0.7 + 0.3
    weights = torch.randn(steps, batch, features, generator=generator)
    _, parameter = SNNTORCH_SURROGATES[name]  # Leaky takes snntorch's defaults
    x = currents.clone().requires_grad_()
    spikes, membranes = Leaky(0.85, 0.9, reset=reset, surrogate=name, learn_beta=True)(x)
    ((spikes * weights).sum() + 0.1 * membranes.sum()).backward()

    theirs = snn.Leaky(beta=torch.tensor(0.85, dtype=torch.float64), threshold=0.9, reset_mechanism=reset,
                       spike_grad=SNNTORCH[name](parameter))
    x64 = currents.double().requires_grad_()
    mem = torch.zeros(batch, features, dtype=torch.float64)
    out = []
    for t in range(steps):
        spike, mem = theirs(x64[t], mem)
        out.append((spike, mem))
    spikes64 = torch.stack([s for s, _ in out])
    membranes64 = torch.stack([m for _, m in out])
    assert torch.equal(spikes64.detach().float(), spikes.detach())
    ((spikes64 * weights.double()).sum() + 0.1 * membranes64.sum()).backward()
    close(x.grad, x64.grad)


@pytest.mark.parametrize("name", list(SURROGATES))
@pytest.mark.parametrize("v_reset", [0.0, None], ids=["hard", "soft"])
def test_lif_node_takes_every_surrogate_as_spikingjelly_has_it(name, v_reset):
    generator = torch.Generator().manual_seed(12)
    steps, batch, features = 60, 3, 7
    currents = torch.randn(steps, batch, features, generator=generator) * 0.8 + 0.6
    weights = torch.randn(steps, batch, features, generator=generator)
    parameter = SURROGATES[name].default
    x = currents.clone().requires_grad_()
    spikes, membranes = LIFNode(tau=2.0, v_reset=v_reset, surrogate=name)(x)
    ((spikes * weights).sum() + 0.1 * membranes.sum()).backward()

    node = neuron.LIFNode(tau=2.0, v_reset=v_reset, step_mode="m", store_v_seq=True, detach_reset=True,
                          surrogate_function=SPIKINGJELLY[name](parameter))
    x64 = currents.double().requires_grad_()
    spikes64 = node(x64)
    assert torch.equal(spikes64.detach().float(), spikes.detach())
    ((spikes64 * weights.double()).sum() + 0.1 * node.v_seq.sum()).backward()
    close(x.grad, x64.grad)




@pytest.mark.parametrize("make", NEURON_LAYERS.values(), ids=NEURON_LAYERS.keys())
def test_layers_give_the_same_bits_on_every_thread_count(make):
    generator = torch.Generator().manual_seed(13)
    currents = torch.randn(60, 13, 300, generator=generator) * 0.7 + 0.3
    weights = torch.randn(60, 13, 300, generator=generator)
    results = []
    for threads in (1, 3, 7):
        torch.manual_seed(5)  # RLeaky's recurrent weights: the same on every run
        module, _ = make(300, threads)
        x = currents.clone().requires_grad_()
        outputs = module(x)
        # Every result takes a gradient (CubaLI's first is its membranes).
        (outputs[0] * weights).sum().add(sum(0.1 * output.sum() for output in outputs[1:])).backward()
        results.append([*outputs, x.grad] + [p.grad for p in module.parameters()])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert torch.equal(a.view(torch.int32), b.view(torch.int32))


@pytest.mark.parametrize("make", [lambda: Leaky(0.9, threads=0), lambda: LIFNode(threads=True)])
def test_threads_must_be_a_positive_int(make):
    with pytest.raises(ValueError, match=r"threads must be a positive int or None"):
        make()
