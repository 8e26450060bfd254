"""torch.compile of the scan, every layer and a network of them, fullgraph=True: the eager bits, and
the operators behind it consistent with their fake implementations (torch.library.opcheck)."""

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")

from neuron_layers import NEURON_LAYERS  # noqa: E402
from quorvel_nn.torch import (  # noqa: E402
    IFNode, LIFNode, Leaky, LeakyIntegrateAndFire, SpikeLinear, _neuron_routes, scan,
)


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




def neuron_operator_calls():
    """Each neuron operator with the arguments its layer passes it, recorded from the layers of
    NEURON_LAYERS called on the operator route, then its backward operator on those results."""
    recorded = []

    def recording(name, operator):
        def call(*arguments):
            recorded.append((name, operator, arguments))
            return operator(*arguments)
        return call

    originals = dict(_neuron_routes.OPERATORS)
    _neuron_routes.OPERATORS.update({name: (recording(name, forward), backward)
                                     for name, (forward, backward) in originals.items()})
    saved_compiling = _neuron_routes.compiling
    _neuron_routes.compiling = lambda: True
    try:
        x = torch.randn(7, 3, 4, generator=torch.Generator().manual_seed(9)) + 0.5
        for make in NEURON_LAYERS.values():
            layer, states = make()
            layer(x.clone().requires_grad_(), *states)
    finally:
        _neuron_routes.compiling = saved_compiling
        _neuron_routes.OPERATORS.update(originals)
    assert {name for name, _, _ in recorded} == set(originals), "NEURON_LAYERS (tests/neuron_layers.py) needs a layer of each neuron"
    for name, forward, (current, parameters, initial, values, settings) in recorded:
        arguments = (current, parameters, initial, values, settings)
        yield pytest.param(forward, arguments, id=name)
        with torch.no_grad():
            results = list(forward(current.detach(), [p.detach() for p in parameters], [t.detach() for t in initial],
                                   values, settings))
        grads = [torch.ones_like(result) for result in results]
        grads[0] = None  # a result no loss reads
        backward = originals[name][1]
        yield pytest.param(backward, (grads, results, [p.detach() for p in parameters],
                                      [t.detach() for t in initial], values, settings), id=name + "_backward")


def operator_samples():
    generator = torch.Generator().manual_seed(9)
    x = torch.randn(7, 3, 4, generator=generator) + 0.5
    ops = torch.ops.quorvel_nn
    time_major = x.transpose(0, 1)
    batch_major = x.transpose(0, 1).contiguous()
    for inputs in (time_major, batch_major):
        gate = torch.rand(4, generator=generator)
        states = ops.scan(gate, inputs, torch.zeros(3, 4), False)
        yield ops.scan, (gate.requires_grad_(), inputs.clone().requires_grad_(), torch.zeros(3, 4), False)
        yield ops.scan_backward, (gate.detach(), inputs, torch.zeros(3, 4), states, torch.ones_like(states), False, True)
    yield from neuron_operator_calls()
    inputs = (torch.rand(21, 6, generator=generator) < 0.05).float()
    linear_weight = torch.randn(5, 6, generator=generator)
    yield ops.spike_linear, (inputs.requires_grad_(), linear_weight.clone().requires_grad_(), torch.zeros(5), 0.1, 1)
    yield ops.spike_linear, (inputs.detach() + 0.5, linear_weight, None, 0.1, 2)
    yield ops.spike_linear_backward, (torch.randn(21, 5, generator=generator), inputs.detach(), linear_weight, 0.1, 1)


@pytest.mark.parametrize("operator, arguments", list(operator_samples()))
def test_the_operators_agree_with_their_fake_implementations(operator, arguments):
    # Schema, fake tensors (shapes and strides of every result), autograd registration, dynamo.
    torch.library.opcheck(operator, arguments)


@pytest.mark.parametrize("transform", ["vmap", "grad"])
@pytest.mark.parametrize("make", [*NEURON_LAYERS.values(), lambda: (SpikeLinear(4, 3), ())],
                         ids=[*NEURON_LAYERS, "SpikeLinear"])
def test_torch_func_transforms_are_refused_with_what_to_do(make, transform):
    layer, states = make()
    x = torch.randn(2, 7, 3, 4) + 0.5

    def first_output(current):
        out = layer(current, *states)
        return (out[0] if isinstance(out, tuple) else out).sum()

    call = torch.func.vmap(first_output) if transform == "vmap" else torch.func.grad(first_output)
    with pytest.raises(NotImplementedError, match="torch.func transforms .* batch axis instead of vmap"):
        call(x if transform == "vmap" else x[0])
