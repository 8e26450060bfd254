"""Every neuron layer on the shapes convolutional and batch-less networks give it: a whole sequence
`[T, B, C, H, W]` or `[T, B, C, L]`, one step `[B, C, H, W]` or `[B, C, L]` with its states, one step
of a rank-1 feature `[D]`, and norse's `[T, D]`; per-neuron parameters of shape (1,) and per channel
(C, 1, 1), all bit for bit the library each layer reproduces, run on the same tensors. And the rule
that decides between a step and a sequence: a state that fits neither reading is refused, naming both."""

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")
snn = pytest.importorskip("snntorch")
norse = pytest.importorskip("norse.torch")
neuron = pytest.importorskip("spikingjelly.activation_based.neuron")

from quorvel_nn.torch import (  # noqa: E402
    CubaLI, CubaLICell, CubaLIF, CubaLIFCell, IFNode, LIFNode, LSNN, LSNNCell, Leaky, LeakyIntegrateAndFire, RLeaky,
    Synaptic,
)

# A step's shape: a Conv2d's [B, C, H, W], a Conv1d's [B, C, L], one sample's features [D].
STEP_SHAPES = {"conv2d": (2, 3, 4, 5), "conv1d": (4, 3, 5), "features": (6,)}


def currents(step_shape, steps=30, seed=0):
    return torch.randn(steps, *step_shape, generator=torch.Generator().manual_seed(seed)) * 0.7 + 0.4


def per_channel(step_shape, low, high):
    """One value per channel, (C, 1, 1) or (C, 1), as snntorch broadcasts it; (1,) for a rank-1 feature."""
    if len(step_shape) == 1:
        return torch.tensor([low])
    return torch.linspace(low, high, step_shape[1]).reshape(-1, *([1] * (len(step_shape) - 2)))


def snntorch_steps(layer, x, states):
    """The library's per-step loop from zero states; its results stacked over time."""
    outputs = []
    with torch.no_grad():
        for t in range(x.shape[0]):
            spike, *states = layer(x[t], *states)
            outputs.append((spike, *states))
    return [torch.stack(result) for result in zip(*outputs)]


def leaky(step_shape):
    beta = per_channel(step_shape, 0.6, 0.95)
    return Leaky(beta, 0.8), lambda x: snntorch_steps(snn.Leaky(beta=beta, threshold=0.8), x,
                                                      [torch.zeros(x.shape[1:])])


def synaptic(step_shape):
    alpha, beta = per_channel(step_shape, 0.5, 0.8), 0.9
    theirs = snn.Synaptic(alpha=alpha, beta=beta, threshold=0.8)
    return Synaptic(alpha, beta, 0.8), lambda x: snntorch_steps(theirs, x, [torch.zeros(x.shape[1:])] * 2)


def spikingjelly(ours, theirs):
    def pair(step_shape):
        def run(x):
            node = theirs(step_mode="m", store_v_seq=True, detach_reset=True)
            with torch.no_grad():
                return [node(x), node.v_seq]
        return ours(), run
    return pair


def norse_lif(step_shape):
    tau_mem_inv = per_channel(step_shape, 80.0, 150.0)
    parameters = dict(tau_syn_inv=torch.tensor(200.0), tau_mem_inv=tau_mem_inv, v_leak=torch.tensor(0.0),
                      v_th=torch.tensor(0.5), v_reset=torch.tensor(0.0))

    def theirs(x):
        with torch.no_grad():
            spikes, state = norse.LIF(norse.LIFParameters(**parameters), record_states=True)(x)
        return [spikes, state.v, state.i]
    return CubaLIF(**parameters), theirs


NEURONS = {
    "Leaky": leaky, "Synaptic": synaptic,
    "LIFNode": spikingjelly(lambda: LIFNode(tau=2.5), lambda **kw: neuron.LIFNode(tau=2.5, **kw)),
    "IFNode": spikingjelly(lambda: IFNode(v_threshold=0.9), lambda **kw: neuron.IFNode(v_threshold=0.9, **kw)),
    "CubaLIF": norse_lif,
}


@pytest.mark.parametrize("step_shape", STEP_SHAPES.values(), ids=STEP_SHAPES.keys())
@pytest.mark.parametrize("name", NEURONS)
def test_a_sequence_of_any_shape_is_the_librarys(name, step_shape):
    ours, theirs = NEURONS[name](step_shape)
    x = currents(step_shape)
    if len(step_shape) == 1 and name != "CubaLIF":
        # [T, D] is one step [B, D] by the rule of snntorch's and spikingjelly's layers; norse's reads a sequence.
        step_shape = (1, *step_shape)
        x, theirs = x.unsqueeze(1), (lambda x, run=theirs: run(x))
    with torch.no_grad():
        got = ours(x)
    want = theirs(x)
    assert [tuple(result.shape) for result in got] == [tuple(x.shape)] * len(got)
    for a, b in zip(got, want):
        assert same_bits(a, b)
    assert 0.02 < float(got[0].mean()) < 0.9


@pytest.mark.parametrize("step_shape", STEP_SHAPES.values(), ids=STEP_SHAPES.keys())
@pytest.mark.parametrize("name", ["Leaky", "Synaptic", "LIFNode"])
def test_one_step_of_any_shape_with_its_states_is_the_sequence(name, step_shape):
    ours, _ = NEURONS[name](step_shape)
    x = currents(step_shape, steps=12, seed=1)
    with torch.no_grad():
        # A rank-1 step [D] beside the sequence [T, 1, D] (a [T, D] current would be one step [B, D]).
        whole = [result.reshape(x.shape) for result in ours(x if len(step_shape) > 1 else x.unsqueeze(1))]
        states = [torch.zeros(step_shape)] * (len(whole) - 1)
        steps = []
        for t in range(12):
            spike, *states = ours(x[t], *states)
            assert spike.shape == step_shape
            steps.append((spike, *states))
    # Synaptic returns (spikes, synaptic currents, membranes) and takes (synaptic currents, membranes).
    for k, result in enumerate(zip(*steps)):
        assert same_bits(torch.stack(result), whole[k])


@pytest.mark.parametrize("cell, module, results", [(CubaLIFCell, CubaLIF, 3), (CubaLICell, CubaLI, 2),
                                                   (LSNNCell, LSNN, 4)], ids=["CubaLIFCell", "CubaLICell", "LSNNCell"])
def test_norse_cells_take_one_step_of_any_shape(cell, module, results):
    x = currents(STEP_SHAPES["conv2d"], steps=20, seed=2) * 0.05
    with torch.no_grad():
        whole = module()(x)
        states, steps = [None] * (results - 1 if module is not CubaLI else 2), []
        for t in range(20):
            step = cell()(x[t], *states)
            states = list(step[1:] if module is not CubaLI else step)
            steps.append(step)
    for k in range(results):
        assert same_bits(torch.stack([step[k] for step in steps]), whole[k])


def test_norse_sequence_without_a_batch_axis_is_norses():
    x = torch.ones(8, 1)
    spikes, membranes, _ = CubaLIF()(x)
    with torch.no_grad():
        want, state = norse.LIF(record_states=True)(x)
    assert same_bits(spikes, want) and same_bits(membranes, state.v)
    assert int(spikes.sum()) == 1 and int(spikes[:, 0].argmax()) == 5


def test_lsnn_on_a_convolutional_sequence_is_norses():
    x = currents((2, 3, 4, 4), steps=40, seed=3) * 0.1
    parameters = norse.LSNNParameters(v_th=torch.tensor(0.3))
    spikes, membranes, synaptic, thresholds = LSNN(v_th=0.3)(x)
    with torch.no_grad():
        want, state = norse.LSNN(parameters, record_states=True)(x)
    assert same_bits(spikes, want) and same_bits(membranes, state.v) and same_bits(thresholds, state.b)
    assert float(spikes.sum()) > 0


def test_a_per_channel_beta_learns_the_gradient_snntorch_computes():
    step_shape = STEP_SHAPES["conv2d"]
    x = currents(step_shape, steps=20, seed=4)
    weights = torch.randn(x.shape, generator=torch.Generator().manual_seed(5))
    ours = Leaky(per_channel(step_shape, 0.6, 0.9), 0.8, learn_beta=True)
    spikes, membranes = ours(x)
    ((spikes * weights).sum() + 0.1 * membranes.sum()).backward()

    theirs = snn.Leaky(beta=per_channel(step_shape, 0.6, 0.9).double(), threshold=0.8, learn_beta=True)
    mem, total = torch.zeros(step_shape, dtype=torch.float64), 0
    for t in range(20):
        spike, mem = theirs(x[t].double(), mem)
        total = total + (spike * weights[t].double()).sum() + 0.1 * mem.sum()
    total.backward()
    assert ours.beta.grad.shape == ours.beta.shape == (3, 1, 1)
    torch.testing.assert_close(ours.beta.grad.double(), theirs.beta.grad, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("make", [lambda: LeakyIntegrateAndFire(5, threshold=0.5),
                                  lambda: RLeaky(0.9, linear_features=5, threshold=0.8)],
                         ids=["LeakyIntegrateAndFire", "RLeaky"])
def test_layers_over_the_last_axis_treat_every_other_axis_as_rows(make):
    torch.manual_seed(6)
    layer = make()
    x = currents((2, 3, 5), steps=15, seed=7)
    with torch.no_grad():
        got = layer(x)
        flat = layer(x.reshape(15, 6, 5))
    for a, b in zip(got, flat):
        assert a.shape == x.shape and same_bits(a, b.reshape(x.shape))


def test_a_one_element_beta_broadcasts_as_in_snntorch():
    x = currents((2, 4), seed=8)
    got = Leaky(torch.tensor([0.9]))(x)
    want = snntorch_steps(snn.Leaky(beta=torch.tensor([0.9])), x, [torch.zeros(2, 4)])
    assert same_bits(got[0], want[0]) and same_bits(got[1], want[1])


@pytest.mark.parametrize("layer", [Leaky(0.9), LIFNode(), Synaptic(0.8, 0.9)], ids=["Leaky", "LIFNode", "Synaptic"])
def test_a_state_that_fits_neither_reading_names_both(layer):
    # A Conv1d step [B, C, L] = [4, 3, 5] with a state of another shape: as one step it must be
    # [4, 3, 5], as a sequence [3, 5]; (3, 4) is neither.
    with pytest.raises(ValueError, match=r"fit neither reading of the current \[4, 3, 5\]: as one step they must "
                                         r"broadcast to \[4, 3, 5\], as a whole sequence \[T, B, \.\.\.\] to \[3, 5\]"):
        layer(torch.zeros(4, 3, 5), torch.zeros(3, 4))


def test_the_rule_is_stated_in_help():
    for layer in (Leaky, Synaptic, RLeaky, LIFNode, IFNode, LeakyIntegrateAndFire):
        assert "a state of its own" in layer.forward.__doc__ and "rank is passed" in layer.forward.__doc__


@pytest.mark.parametrize("make", [lambda: Leaky(per_channel((2, 3, 4, 5), 0.6, 0.9), learn_beta=True),
                                  lambda: CubaLIF(tau_mem_inv=per_channel((2, 3, 4, 5), 80.0, 150.0))],
                         ids=["Leaky", "CubaLIF"])
def test_a_convolutional_sequence_compiles_to_the_eager_bits(make):
    torch._dynamo.reset()
    layer = make()

    def run(module):
        x = currents((2, 3, 4, 5), steps=10, seed=9).requires_grad_()
        spikes, membranes, *_ = module(x)
        (spikes.sum() + membranes.pow(2).sum()).backward()
        return spikes, membranes, x.grad

    for a, b in zip(run(layer), run(torch.compile(layer, fullgraph=True))):
        assert same_bits(a, b)
