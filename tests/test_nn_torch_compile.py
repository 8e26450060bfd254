"""torch.compile of the scan, every layer and a network of them, fullgraph=True: the eager bits, and
the operators behind it consistent with their fake implementations (torch.library.opcheck)."""

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")

from quorvel_nn.torch import IFNode, LIFNode, Leaky, LeakyIntegrateAndFire, scan  # noqa: E402


@pytest.fixture(autouse=True)
def fresh_compiler():
    # Each test compiles layers of its own; dynamo's cache of earlier ones would count toward its limit of
    # recompilations per function (the layers of one class share their forward).
    torch._dynamo.reset()



def assert_eager_bits(module, eager, compiled):
    """Results, dL/dinput and parameter gradients the same bits, but where the gradient comes out of
    torch's own operations that the compiler fuses or reorders: a Linear's bias (a sum over [T, B])
    and the sigmoid through which LeakyIntegrateAndFire learns its decay; those within rounding."""
    names = ["spikes", "membranes", "grad input"] + [name for name, _ in module.named_parameters()]
    assert len(names) == len(eager) == len(compiled)
    for name, a, b in zip(names, eager, compiled):
        if name.endswith((".bias", "decay_logit")):
            torch.testing.assert_close(a, b)
        else:
            assert same_bits(a, b), name


def forward_and_backward(layer, currents, initial):
    x = currents.clone().requires_grad_()
    layer.zero_grad()
    spikes, membranes = layer(x) if initial is None else layer(x, initial)
    weights = torch.linspace(-1.0, 1.0, spikes.numel()).reshape(spikes.shape)
    ((spikes * weights).sum() + 0.25 * membranes.pow(2).sum()).backward()
    return [spikes, membranes, x.grad] + [p.grad for p in layer.parameters()]


LAYERS = {
    "Leaky subtract, learned beta and threshold": lambda: Leaky(torch.linspace(0.5, 0.95, 6), 0.7, learn_beta=True,
                                                               learn_threshold=True),
    "Leaky zero, fast_sigmoid": lambda: Leaky(0.8, reset="zero", surrogate="fast_sigmoid"),
    "LIFNode hard": lambda: LIFNode(tau=2.5),
    "LIFNode soft, atan": lambda: LIFNode(tau=3.0, v_reset=None, surrogate="atan", decay_input=False),
    "IFNode": lambda: IFNode(v_threshold=0.8),
    "LeakyIntegrateAndFire": lambda: LeakyIntegrateAndFire(6, threshold=0.3),
}


@pytest.mark.parametrize("initial", [None, 0.2, "tensor"])
@pytest.mark.parametrize("make", LAYERS.values(), ids=LAYERS.keys())
def test_a_compiled_layer_gives_the_eager_bits(make, initial):
    layer = make()
    currents = torch.randn(12, 3, 6, generator=torch.Generator().manual_seed(5)) + 0.4
    if initial == "tensor":
        initial = torch.full((3, 6), 0.1, requires_grad=True)
    if isinstance(layer, LeakyIntegrateAndFire) and isinstance(initial, float):
        initial = torch.full((3, 6), initial)
    eager = forward_and_backward(layer, currents, initial)
    compiled = forward_and_backward(torch.compile(layer, fullgraph=True), currents, initial)
    assert_eager_bits(layer, eager, compiled)


class Network(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.hidden = torch.nn.Linear(5, 8)
        self.leaky = Leaky(torch.linspace(0.6, 0.9, 8), learn_beta=True)
        self.middle = torch.nn.Linear(8, 8)
        self.node = LIFNode(tau=2.0, v_reset=None)
        self.out = torch.nn.Linear(8, 3)
        self.readout = LeakyIntegrateAndFire(3)

    def forward(self, x):
        spikes, _ = self.leaky(self.hidden(x))
        spikes, _ = self.node(self.middle(spikes), 0.1)
        return self.readout(self.out(spikes))


def test_a_compiled_network_gives_the_eager_bits():
    torch.manual_seed(3)
    network = Network()
    currents = torch.randn(25, 4, 5, generator=torch.Generator().manual_seed(6)) * 2
    eager = forward_and_backward(network, currents, None)
    compiled = forward_and_backward(torch.compile(network, fullgraph=True), currents, None)
    assert_eager_bits(network, eager, compiled)


def test_the_compiled_scan_of_a_time_major_tensor():
    step = torch.compile(lambda g, x: scan(g, x.transpose(0, 1), 0.0), fullgraph=True)
    gate = torch.rand(5, generator=torch.Generator().manual_seed(7)).requires_grad_()
    x = torch.randn(9, 2, 5, generator=torch.Generator().manual_seed(8)).requires_grad_()
    got = step(gate, x)
    want = scan(gate, x.transpose(0, 1), 0.0)
    assert same_bits(got, want) and got.stride() == want.stride()
    grads = torch.autograd.grad(got.pow(2).sum(), (gate, x))
    for a, b in zip(grads, torch.autograd.grad(want.pow(2).sum(), (gate, x))):
        assert same_bits(a, b)


def operator_samples():
    generator = torch.Generator().manual_seed(9)
    x = torch.randn(7, 3, 4, generator=generator) + 0.5
    beta, threshold = torch.linspace(0.5, 0.9, 4), torch.tensor(0.8)
    ops = torch.ops.quorvel_nn
    membranes, spikes = ops.leaky(x, beta, threshold, None, 0.0, "subtract", "atan", 2.0, 1)[::-1]
    charged, node_spikes, _ = ops.lif_node(x, None, 0.0, 2.0, True, 1.0, 0.0, "sigmoid", 4.0, 1)
    time_major = x.transpose(0, 1)
    batch_major = x.transpose(0, 1).contiguous()
    for inputs in (time_major, batch_major):
        gate = torch.rand(4, generator=generator)
        states = ops.scan(gate, inputs, torch.zeros(3, 4), False)
        yield ops.scan, (gate.requires_grad_(), inputs.clone().requires_grad_(), torch.zeros(3, 4), False)
        yield ops.scan_backward, (gate.detach(), inputs, torch.zeros(3, 4), states, torch.ones_like(states), False, True)
    yield ops.leaky, (x.clone().requires_grad_(), beta.requires_grad_(), threshold, None, 0.0, "zero", "atan", 2.0, 1)
    yield ops.leaky, (x, beta.detach(), threshold, torch.full((3, 4), 0.3), 0.0, "none", "fast_sigmoid", 25.0, 2)
    yield ops.leaky_backward, (spikes, None, membranes, spikes, None, 0.0, beta.detach(), threshold, "subtract",
                               "atan", 2.0, 1)
    yield ops.lif_node, (x.clone().requires_grad_(), torch.zeros(3, 4).requires_grad_(), 0.0, 2.0, False, 1.0, None,
                         "atan", 2.0, 1)
    yield ops.lif_node_backward, (None, node_spikes, charged, node_spikes, 2.0, True, 1.0, 0.0, "sigmoid", 4.0, 1)
    yield ops.lif_node, (x.clone().requires_grad_(), None, 0.0, None, True, 1.0, 0.0, "sigmoid", 4.0, 1)
    alpha = torch.linspace(0.4, 0.8, 4)
    yield ops.synaptic, (x.clone().requires_grad_(), alpha.clone().requires_grad_(), beta, threshold,
                         torch.full((3, 4), 0.1), None, 0.0, 0.2, "subtract", "atan", 2.0, 1)
    rates = (torch.full((4,), 0.1), torch.full((4,), -0.2), torch.zeros(4), torch.tensor(0.5), torch.tensor(-0.1))
    yield ops.cuba_lif, (x.clone().requires_grad_(), *rates, None, torch.zeros(3, 4), 0.0, 0.0, 1, "fast_sigmoid", 1.0)
    yield ops.cuba_li, (x.clone().requires_grad_(), *rates, torch.zeros(3, 4).requires_grad_(), None, 0.0, 0.0, 2)
    cuba_charged, cuba_spikes, cuba_membranes, _ = ops.cuba_lif(x, *rates, None, None, 0.0, 0.0, 1, "atan", 2.0)
    yield ops.current_based_backward, (cuba_spikes, cuba_membranes, None, cuba_charged, cuba_spikes, cuba_membranes,
                                       *rates, True, "atan", 2.0, 1)
    adaptive = (torch.full((4,), 0.1), torch.full((4,), -0.2), torch.full((4,), 0.01), torch.zeros(4),
                torch.tensor(0.5), torch.tensor(-0.1), torch.tensor(0.8))
    yield ops.lsnn, (x.clone().requires_grad_(), *adaptive, None, torch.zeros(3, 4), None, [0.0, 0.0, 0.5],
                     "fast_sigmoid", 1.0, 1)
    lsnn_results = ops.lsnn(x, *adaptive, None, None, None, [0.0, 0.0, 0.5], "atan", 2.0, 1)
    yield ops.lsnn_backward, (lsnn_results[0], None, None, lsnn_results[3], *lsnn_results, *adaptive, None, None,
                              None, [0.0, 0.0, 0.5], "atan", 2.0, 2)
    synaptic, synaptic_membranes, synaptic_spikes = ops.synaptic(x, alpha, beta.detach(), threshold, None, None, 0.0, 0.0,
                                                                 "zero", "atan", 2.0, 1)
    yield ops.synaptic_backward, (None, synaptic_membranes, synaptic_spikes, synaptic, synaptic_membranes,
                                  synaptic_spikes, None, None, 0.0, 0.0, alpha, beta.detach(), threshold, "zero",
                                  "atan", 2.0, 2)
    weight, bias = torch.randn(4, 4, generator=generator) * 0.3, torch.randn(4, generator=generator) * 0.1
    spikes0 = (torch.rand(3, 4, generator=generator) < 0.3).float()
    yield ops.rleaky, (x.clone().requires_grad_(), beta.detach(), threshold, weight.clone().requires_grad_(), bias,
                       spikes0, None, 0.0, "subtract", "atan", 2.0, 1)
    recurrent_spikes, recurrent_membranes = ops.rleaky(x, beta.detach(), threshold, weight, bias, spikes0,
                                                       torch.full((3, 4), 0.2), 0.0, "zero", "atan", 2.0, 1)
    yield ops.rleaky_backward, (recurrent_spikes, None, recurrent_spikes, recurrent_membranes, beta.detach(),
                                threshold, weight, spikes0, torch.full((3, 4), 0.2), 0.0, "zero", "atan", 2.0, 2)
    inputs = (torch.rand(21, 6, generator=generator) < 0.05).float()
    linear_weight = torch.randn(5, 6, generator=generator)
    yield ops.spike_linear, (inputs.requires_grad_(), linear_weight.clone().requires_grad_(), torch.zeros(5), 0.1, 1)
    yield ops.spike_linear, (inputs.detach() + 0.5, linear_weight, None, 0.1, 2)
    yield ops.spike_linear_backward, (torch.randn(21, 5, generator=generator), inputs.detach(), linear_weight, 0.1, 1)


@pytest.mark.parametrize("operator, arguments", list(operator_samples()))
def test_the_operators_agree_with_their_fake_implementations(operator, arguments):
    # Schema, fake tensors (shapes and strides of every result), autograd registration, dynamo.
    torch.library.opcheck(operator, arguments)
