"""What snntorch users bring: the per-step call (`spk, mem = lif(cur, mem)` in a loop over t), with the
state kept in the layer when not passed, `init_leaky()`'s empty first state and `init_hidden=True`
networks in nn.Sequential; a beta that is a tensor requiring grad, initial membranes of any shape that
broadcasts, a learned threshold that goes below zero, and help() on a constructor."""

import inspect

import pytest

torch = pytest.importorskip("torch")
snn = pytest.importorskip("snntorch")

from helpers import same_bits  # noqa: E402
from quorvel_nn.torch import ForEachStep, LIFNode, Leaky, LeakyIntegrateAndFire, RLeaky, Synaptic, utils  # noqa: E402


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
def test_the_per_step_call_is_snntorch_step_and_the_whole_sequence(reset):
    generator = torch.Generator().manual_seed(21)
    currents = torch.randn(40, 3, 6, generator=generator) * 0.7 + 0.4
    weights = torch.randn(40, 3, 6, generator=generator)
    beta = torch.linspace(0.6, 0.95, 6)

    ours, theirs = Leaky(beta, 0.9, reset=reset), snn.Leaky(beta=beta, threshold=0.9, reset_mechanism=reset)
    x = currents.clone().requires_grad_()
    mem, mem_theirs = torch.zeros(3, 6), torch.zeros(3, 6)
    spikes, total = [], 0
    for t in range(40):
        spike, mem = ours(x[t], mem)
        with torch.no_grad():
            spike_theirs, mem_theirs = theirs(currents[t], mem_theirs)
        assert spike.shape == mem.shape == (3, 6)
        assert torch.equal(spike, spike_theirs) and torch.equal(mem.view(torch.int32), mem_theirs.view(torch.int32))
        spikes.append(spike)
        total = total + (spike * weights[t]).sum() + 0.1 * mem.sum()
    total.backward()

    whole = currents.clone().requires_grad_()
    all_spikes, all_membranes = ours(whole)
    assert torch.equal(torch.stack(spikes), all_spikes)
    ((all_spikes * weights).sum() + 0.1 * all_membranes.sum()).backward()
    # Step by step, the gradient reaches each step's current through the membranes carried between calls.
    torch.testing.assert_close(x.grad, whole.grad, rtol=1e-5, atol=1e-6)


def test_a_beta_that_requires_grad_receives_its_gradient():
    beta = torch.full((8,), 0.9, requires_grad=True)
    spikes, membranes = Leaky(beta=beta)(torch.randn(20, 2, 8, generator=torch.Generator().manual_seed(1)) + 0.5)
    (spikes.sum() + membranes.sum()).backward()
    assert beta.grad is not None and bool(beta.grad.abs().sum() > 0)
    learned = Leaky(beta=beta, learn_beta=True)  # a parameter of its own: a copy
    assert learned.beta is not beta and isinstance(learned.beta, torch.nn.Parameter)


@pytest.mark.parametrize("make", [lambda: Leaky(torch.linspace(0.5, 0.9, 4)), lambda: LIFNode(tau=2.5, v_reset=None)],
                         ids=["Leaky", "LIFNode"])
@pytest.mark.parametrize("initial", [0.3, torch.full((4,), 0.3), torch.full((1, 4), 0.3), torch.full((3, 1), 0.3)],
                         ids=["number", "[D]", "[1, D]", "[B, 1]"])
def test_initial_broadcasts(make, initial):
    layer = make()
    currents = torch.randn(15, 3, 4, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        want = layer(currents, torch.full((3, 4), 0.3))
        got = layer(currents, initial)
    for a, b in zip(got, want):
        assert torch.equal(a.view(torch.int32), b.view(torch.int32))


def test_a_broadcast_initial_gets_its_gradient_summed():
    start = torch.full((4,), 0.2, requires_grad=True)
    full = torch.full((3, 4), 0.2, requires_grad=True)
    currents = torch.randn(10, 3, 4, generator=torch.Generator().manual_seed(3))
    layer = Leaky(0.8)
    layer(currents, start)[1].sum().backward()
    layer(currents, full)[1].sum().backward()
    torch.testing.assert_close(start.grad, full.grad.sum(0))


def test_a_threshold_learned_through_zero_keeps_training_as_in_snntorch():
    # SGD drives a small learned threshold below zero in one step; the layer goes on as snntorch's does.
    currents = torch.randn(30, 4, 8, generator=torch.Generator().manual_seed(4)) * 0.3
    ours = Leaky(0.9, threshold=0.05, learn_threshold=True)
    theirs = snn.Leaky(beta=0.9, threshold=0.05, learn_threshold=True)
    optimisers = [torch.optim.SGD(layer.parameters(), lr=0.5) for layer in (ours, theirs)]
    for _ in range(3):
        spikes, membranes = ours(currents)
        with torch.no_grad():
            mem, want_spikes, want_membranes = torch.zeros(4, 8), [], []
            for t in range(30):
                spike, mem = theirs(currents[t], mem)
                want_spikes.append(spike)
                want_membranes.append(mem)
        assert torch.equal(spikes, torch.stack(want_spikes))
        assert torch.equal(membranes.view(torch.int32), torch.stack(want_membranes).view(torch.int32))
        optimisers[0].zero_grad()
        (-spikes.mean()).backward()
        optimisers[0].step()
        theirs.threshold.data.copy_(ours.threshold.detach())
    assert float(ours.threshold) < 0


@pytest.mark.parametrize("layer", [Leaky, LIFNode, LeakyIntegrateAndFire], ids=lambda layer: layer.__name__)
def test_help_on_a_constructor_names_its_own_arguments(layer):
    doc = inspect.getdoc(layer.__init__)
    assert "help(" + layer.__name__ + ")" in doc and "Initialize internal Module state" not in doc


@pytest.mark.parametrize("make", [lambda: LIFNode(tau=2.5, v_reset=None), lambda: LeakyIntegrateAndFire(6, threshold=0.4)],
                         ids=["LIFNode", "LeakyIntegrateAndFire"])
def test_every_layer_takes_one_step_at_a_time(make):
    layer = make()
    currents = torch.randn(25, 3, 6, generator=torch.Generator().manual_seed(8)) + 0.3
    x = currents.clone().requires_grad_()
    mem, spikes, membranes = torch.zeros(3, 6), [], []
    for t in range(25):
        spike, mem = layer(x[t], mem)
        spikes.append(spike)
        membranes.append(mem)
    (torch.stack(spikes).sum() + torch.stack(membranes).pow(2).sum()).backward()
    whole = currents.clone().requires_grad_()
    all_spikes, all_membranes = layer(whole)
    (all_spikes.sum() + all_membranes.pow(2).sum()).backward()
    assert torch.equal(torch.stack(spikes), all_spikes)
    assert torch.equal(torch.stack(membranes).view(torch.int32), all_membranes.view(torch.int32))
    torch.testing.assert_close(x.grad, whole.grad, rtol=1e-5, atol=1e-6)


# The layers that keep snntorch's state: each makes (ours, theirs), both given the same snntorch keywords.
KEPT = {
    "Leaky": lambda **snntorch: (Leaky(0.85, 0.6, **snntorch), snn.Leaky(beta=0.85, threshold=0.6, **snntorch)),
    "Synaptic": lambda **snntorch: (Synaptic(0.6, 0.85, 0.6, **snntorch),
                                    snn.Synaptic(alpha=0.6, beta=0.85, threshold=0.6, **snntorch)),
    "RLeaky": lambda **snntorch: rleaky_pair(**snntorch),
}


# The same layers alone, for keywords snntorch's do not take.
OURS = {"Leaky": lambda **keywords: Leaky(0.85, **keywords),
        "Synaptic": lambda **keywords: Synaptic(0.6, 0.85, **keywords),
        "RLeaky": lambda **keywords: RLeaky(0.85, 5, **keywords)}


def rleaky_pair(**snntorch):
    torch.manual_seed(31)
    theirs = snn.RLeaky(beta=0.85, linear_features=5, threshold=0.6, **snntorch)
    ours = RLeaky(0.85, linear_features=5, threshold=0.6, **snntorch)
    ours.load_state_dict(theirs.state_dict())
    return ours, theirs


def kept_currents(shape):
    return torch.rand(25, *shape, generator=torch.Generator().manual_seed(32)) * 0.6


def stepwise_input_gradients(layers, x, loss_of_step):
    """dL/dx for each layer run one step at a time over `x`, L the sum of loss_of_step(spike, states)."""
    grads = []
    for layer in layers:
        xs = x.clone().requires_grad_()
        total = 0
        for t in range(x.shape[0]):
            spike, *states = layer(xs[t])
            total = total + loss_of_step(spike, states)
        total.backward()
        grads.append(xs.grad)
    return grads


def assert_same(name, got, want):
    """Bit for bit; RLeaky's feedback is an exact sum in its own order, within rounding of torch's product."""
    for a, b in zip(got, want):
        if name == "RLeaky" and not torch.equal(a, b):
            torch.testing.assert_close(a, b, rtol=0, atol=2e-5)
        else:
            assert same_bits(a, b)


@pytest.mark.parametrize("name", KEPT)
def test_a_per_step_call_without_its_state_goes_on_from_the_layers_as_in_snntorch(name):
    ours, theirs = KEPT[name]()
    x = kept_currents((3, 5))
    with torch.no_grad():
        for batch in range(2):  # the second batch goes on from the first's last state, as snntorch's
            for t in range(25):
                assert_same(name, ours(x[t]), theirs(x[t]))
    assert float(ours.mem.abs().sum()) > 0
    ours.reset_mem()
    theirs.reset_mem()
    with torch.no_grad():
        assert_same(name, ours(x[0]), theirs(x[0]))


@pytest.mark.parametrize("name", KEPT)
def test_the_empty_state_of_init_starts_a_convolutional_loop_as_in_snntorch(name):
    ours, theirs = KEPT[name]()
    init = {"Leaky": "init_leaky", "Synaptic": "init_synaptic", "RLeaky": "init_rleaky"}[name]
    states, their_states = getattr(ours, init)(), getattr(theirs, init)()
    states, their_states = (states,) if name == "Leaky" else states, (their_states,) if name == "Leaky" else their_states
    x = kept_currents((2, 3, 4, 5))  # a Conv2d's [B, C, H, W] each step
    # RLeaky takes back all it returns (spk, mem); the others their states after the spikes.
    first = 0 if name == "RLeaky" else 1
    with torch.no_grad():
        for t in range(25):
            got, want = ours(x[t], *states), theirs(x[t], *their_states)
            assert got[0].shape == x.shape[1:]
            assert_same(name, got, want)
            states, their_states = got[first:], want[first:]


def test_an_init_hidden_sequential_is_snntorchs():
    def network(leaky):
        torch.manual_seed(33)
        return torch.nn.Sequential(torch.nn.Conv2d(2, 4, 3), torch.nn.MaxPool2d(2),
                                   leaky(beta=0.8, init_hidden=True), torch.nn.Flatten(), torch.nn.Linear(64, 3),
                                   leaky(beta=0.9, init_hidden=True, output=True))

    ours, theirs = network(Leaky), network(snn.Leaky)
    theirs.load_state_dict(ours.state_dict(), strict=False)
    x = (torch.rand(20, 4, 2, 10, 10, generator=torch.Generator().manual_seed(34)) < 0.3).float()
    losses = []
    for net in (ours, theirs):
        total = 0
        for t in range(20):
            spike, mem = net(x[t])
            total = total + spike.sum() + 0.1 * mem.pow(2).sum()
        total.backward()
        losses.append(total)
    assert same_bits(losses[0].detach(), losses[1].detach())
    for (name, a), b in zip(ours.named_parameters(), theirs.parameters()):
        torch.testing.assert_close(a.grad, b.grad, rtol=1e-4, atol=1e-5, msg=name)


@pytest.mark.parametrize("name", KEPT)
def test_step_mode_m_runs_an_init_hidden_sequential_over_the_whole_sequence_as_snntorchs_steps(name):
    _, theirs = KEPT[name](init_hidden=True, output=True)
    ours = OURS[name](threshold=0.6, init_hidden=True, output=True, step_mode="m")
    ours.load_state_dict(theirs.state_dict())
    # Two layers in a row: the first's spikes, alone under init_hidden=True, are the second's currents.
    ours_net = torch.nn.Sequential(Leaky(0.8, 0.3, init_hidden=True, step_mode="m"), ours)
    theirs_net = torch.nn.Sequential(snn.Leaky(beta=0.8, threshold=0.3, init_hidden=True), theirs)
    x = (kept_currents((3, 5)) * 1.5).requires_grad_()
    x_theirs = x.detach().clone().requires_grad_()
    got = ours_net(x)  # one call for the whole sequence
    steps = [theirs_net(x_theirs[t]) for t in range(x.shape[0])]
    want = [torch.stack(results) for results in zip(*steps)]
    assert len(got) == len(want) and got[0].shape == x.shape and float(got[0].mean()) > 0.05
    assert_same(name, got, want)
    for results in (got, want):
        (results[0].sum() + sum(0.1 * state.pow(2).sum() for state in results[1:])).backward()
    torch.testing.assert_close(x.grad, x_theirs.grad, rtol=1e-4, atol=1e-5)
    with torch.no_grad():
        again = ours_net(x)  # each call a sequence of its own, from zeros: no state crosses calls
    assert_same(name, again, got)


def test_step_mode_s_reads_any_rank_as_one_step_and_bad_modes_are_refused():
    step = torch.randn(3, 4, 5, generator=torch.Generator().manual_seed(36))  # a Conv1d's [B, C, L]
    with torch.no_grad():
        assert same_bits(Leaky(0.9, step_mode="s")(step)[1], snn.Leaky(beta=0.9)(step)[1])
        assert Leaky(0.9)(step)[1].shape == (3, 4, 5)  # "auto": a sequence of 3 steps, no state passed
    with pytest.raises(ValueError, match=r"step_mode must be 'auto', 's' .* or 'm' .*, got 'multi'"):
        Leaky(0.9, step_mode="multi")


def test_a_state_passed_under_init_hidden_is_refused_as_in_snntorch():
    with pytest.raises(TypeError, match="`mem` should not be passed as an argument while `init_hidden=True`"):
        Leaky(0.9, init_hidden=True)(torch.zeros(2, 3), torch.zeros(2, 3))


@pytest.mark.parametrize("name", KEPT)
def test_an_snntorch_state_dict_loads_strictly(name):
    ours, theirs = KEPT[name]()
    ours.load_state_dict(theirs.state_dict())  # strict: every key of ours present, snntorch's own checked
    for key, value in ours.state_dict().items():
        want = theirs.state_dict()[key]
        assert value.dtype == want.dtype and (same_bits(value, want) if value.is_floating_point()
                                              else torch.equal(value, want)), key


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
@pytest.mark.parametrize("name", KEPT)
def test_a_state_dict_saved_here_loads_strictly_into_snntorch(name, reset):
    ours, theirs = KEPT[name](reset_mechanism=reset)
    with torch.no_grad():
        for parameter in ours.parameters():
            parameter.mul_(0.9)
    theirs.load_state_dict(ours.state_dict())
    x = kept_currents((3, 5))
    with torch.no_grad():
        for t in range(25):
            assert_same(name, ours(x[t]), theirs(x[t]))
    ours.load_state_dict(ours.state_dict())  # and back


def test_an_snntorch_state_dict_of_another_reset_is_refused():
    with pytest.raises(ValueError, match=r"reset_mechanism_val is that of reset 'zero' in the state_dict, this layer's "
                                         r"is 'subtract': construct it with reset='zero'"):
        Leaky(0.9).load_state_dict(snn.Leaky(beta=0.9, reset_mechanism="zero").state_dict())


def test_truncated_backpropagation_detaches_the_kept_state():
    layer = Leaky(0.9, init_hidden=True)
    x = torch.rand(6, 3, 4, generator=torch.Generator().manual_seed(35)).requires_grad_()
    for t in range(3):
        layer(x[t])
    layer.detach_hidden()
    assert not layer.mem.requires_grad
    layer(x[3]).sum().backward()  # reaches only step 3: the kept membrane left the graph
    assert float(x.grad[:3].abs().sum()) == 0 and x.grad[3].abs().sum() > 0


def test_utils_reset_starts_every_kept_layer_of_a_network_from_zeros_off_the_graph():
    net = torch.nn.Sequential(torch.nn.Linear(4, 5), Leaky(0.9, init_hidden=True),
                              torch.nn.Sequential(Synaptic(0.8, 0.9, init_hidden=True, output=True)))
    x = torch.rand(3, 2, 4, generator=torch.Generator().manual_seed(36))
    first = [net(step)[1] for step in x]
    first[-1].sum().backward()
    utils.reset(net)  # without it the next batch would go on from the last membranes, through a freed graph
    assert all(float(state.abs().sum()) == 0 and not state.requires_grad
               for layer in (net[1], net[2][0]) for state in (getattr(layer, name) for name in layer.kept_state_names))
    again = [net(step)[1] for step in x]
    again[-1].sum().backward()
    assert all(torch.equal(a, b) for a, b in zip(first, again))
    with pytest.raises(TypeError, match="net must be a torch.nn.Module"):
        utils.reset([net])


def test_for_each_step_applies_a_one_step_module_to_every_step():
    conv = torch.nn.Conv2d(2, 3, 3)
    x = torch.rand(4, 2, 2, 6, 6, generator=torch.Generator().manual_seed(37))
    folded = ForEachStep(conv)(x)
    assert folded.shape == (4, 2, 3, 4, 4)
    assert all(torch.equal(folded[t], conv(x[t])) for t in range(4))
    assert list(ForEachStep(conv).state_dict()) == ["module.weight", "module.bias"]
    with pytest.raises(TypeError, match="module must be a torch.nn.Module"):
        ForEachStep(torch.relu)
    with pytest.raises(ValueError, match=r"\[T, B, \.\.\.\] of rank 2 or more, got \(4,\)"):
        ForEachStep(torch.nn.Identity())(torch.zeros(4))


@pytest.mark.parametrize("make", [lambda: snn.surrogate.atan(alpha=3.0), lambda: snn.surrogate.fast_sigmoid(slope=10),
                                  lambda: snn.surrogate.sigmoid(slope=5)], ids=["atan", "fast_sigmoid", "sigmoid"])
@pytest.mark.parametrize("name", KEPT)
def test_snntorch_spike_grad_and_reset_mechanism_keywords_are_snntorchs(name, make):
    def loss(spike, states):
        return (spike * torch.linspace(-1, 1, 5)).sum() + 0.1 * states[-1].sum()

    grads = stepwise_input_gradients(KEPT[name](reset_mechanism="zero", spike_grad=make()), kept_currents((3, 5)) * 2,
                                     loss)
    assert float(grads[1].abs().max()) > 0
    torch.testing.assert_close(grads[0], grads[1], rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("name", ["Leaky", "Synaptic"])
def test_surrogate_disable_stops_the_spikes_gradient_as_in_snntorch(name):
    def loss(spike, states):
        assert not spike.requires_grad
        return 0.1 * states[-1].sum() + (states[-1] * torch.linspace(-1, 1, 5)).sum()

    grads = stepwise_input_gradients(KEPT[name](surrogate_disable=True), kept_currents((3, 5)) * 2, loss)
    assert float(grads[1].abs().max()) > 0
    torch.testing.assert_close(grads[0], grads[1], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("name", KEPT)
def test_surrogate_parameter_is_one_name_for_every_snntorch_layer(name):
    """surrogate_parameter on all three; slope (fast_sigmoid's) on all three; alpha where it is
    not Synaptic's synaptic decay."""
    make = OURS[name]
    ours_generic = make(surrogate="fast_sigmoid", surrogate_parameter=7.0)
    ours_slope = make(surrogate="fast_sigmoid", slope=7.0)
    assert ours_generic.surrogate_parameter == ours_slope.surrogate_parameter == 7.0
    with pytest.raises(ValueError, match="slope and surrogate_parameter both give .* pass one of them"):
        make(surrogate="fast_sigmoid", slope=7.0, surrogate_parameter=7.0)


@pytest.mark.parametrize("make, message", [
    (lambda: RLeaky(0.9, 4, surrogate_disable=True), r"surrogate_disable=True is not supported by RLeaky"),
    (lambda: Leaky(0.9, spike_grad=snn.surrogate.triangular()), r"has no native counterpart: pass one of snntorch's"),
    (lambda: Leaky(0.9, slope=3.0, surrogate="fast_sigmoid", spike_grad=snn.surrogate.fast_sigmoid()),
     r"spike_grad and slope=3\.0 both choose the surrogate gradient: pass one of them"),
    (lambda: Synaptic(0.8, 0.9, reset="none", reset_mechanism="zero"),
     r"reset='none' and reset_mechanism='zero' differ: pass one of them"),
    (lambda: RLeaky(0.9, 4, reset_mechanism="soft"), r"reset must be one of 'subtract', 'zero', 'none', got 'soft'"),
], ids=["rleaky surrogate_disable", "no counterpart", "two surrogates", "two resets", "unknown reset"])
def test_snntorch_keywords_that_cannot_be_honoured_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("name, keyword, value", [
    (name, keyword, value) for name in KEPT
    for keyword, value in [("reset_delay", False), ("inhibition", True), ("graded_spikes_factor", 2.0),
                           ("state_quant", lambda mem: mem)]
    if (name, keyword) != ("Leaky", "reset_delay")])
def test_snntorch_keywords_not_taken_are_refused_by_name(name, keyword, value):
    """Set to snntorch's defaults they are taken (snntorch's own scripts pass them); otherwise
    refused naming the keyword, not Python's bare 'unexpected keyword argument'."""
    default = {"reset_delay": True, "inhibition": False, "graded_spikes_factor": 1.0, "state_quant": False}[keyword]
    make = OURS[name]
    make(**{keyword: default})
    with pytest.raises(NotImplementedError, match=f"{name} does not take {keyword}=.* leave it at snntorch's default"):
        make(**{keyword: value})


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
def test_leaky_with_the_immediate_reset_is_snntorchs_bit_for_bit_with_its_gradients(reset):
    """reset_delay=False (snntorch's NIR import sets it): the reset within the step that fired,
    differentiated through the spikes; a whole sequence and per-step calls alike."""
    ours, theirs = KEPT["Leaky"](reset_mechanism=reset, reset_delay=False)
    x = (torch.randn(30, 4, 5, generator=torch.Generator().manual_seed(38)) * 0.5 + 0.25).requires_grad_()
    spikes, membranes = ours(x)
    mem, want = theirs.init_leaky(), []
    for step in x:
        spk, mem = theirs(step, mem)
        want.append((spk, mem))
    want_spikes, want_membranes = (torch.stack(values) for values in zip(*want))
    assert same_bits(spikes.detach(), want_spikes.detach()) and same_bits(membranes.detach(), want_membranes.detach())
    assert 0.05 < float(spikes.detach().mean()) < 0.95
    loss = lambda s, m: s.sum() + m.square().sum()  # noqa: E731
    torch.testing.assert_close(torch.autograd.grad(loss(spikes, membranes), x)[0],
                               torch.autograd.grad(loss(want_spikes, want_membranes), x)[0], rtol=1e-5, atol=1e-6)
    mem, steps = None, []
    for step in x:
        _, mem = ours(step, mem)
        steps.append(mem)
    assert same_bits(torch.stack(steps).detach(), membranes.detach())
    with pytest.raises(TypeError, match="reset_delay must be True .* or False"):
        Leaky(0.9, reset_delay=0)


def test_rleaky_takes_snntorchs_default_v_with_its_linear_feedback():
    rleaky_pair(all_to_all=True, V=1.0)


@pytest.mark.parametrize("name", KEPT)
def test_the_sigmoid_of_an_snntorch_layer_is_snntorchs_by_default(name):
    """surrogate="sigmoid" on Leaky, Synaptic and RLeaky is snntorch's surrogate.sigmoid(): slope 25,
    given as slope (or alpha, the same number); LIFNode's stays spikingjelly's alpha 4."""
    assert OURS[name](surrogate="sigmoid").surrogate_parameter == 25.0
    assert OURS[name](surrogate="sigmoid", slope=5.0).surrogate_parameter == 5.0
    ours = OURS[name](surrogate="sigmoid")
    theirs = KEPT[name](spike_grad=snn.surrogate.sigmoid())[0]
    assert (ours.surrogate, ours.surrogate_parameter) == (theirs.surrogate, theirs.surrogate_parameter)
    assert LIFNode(surrogate="sigmoid").alpha == 4.0
