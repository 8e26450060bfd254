"""quorvel_nn.torch.CubaLIF and CubaLI against norse's LIF and LI themselves: float32 spikes, membranes
and synaptic currents bit for bit; gradients with the reset held against float64 autograd through the
same equations; the per-step call; torch.compile."""

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")
norse = pytest.importorskip("norse.torch")

from quorvel_nn.torch import CubaLI, CubaLIF, CubaLIFCell  # noqa: E402



def constants(features, per_neuron):
    if per_neuron:
        return dict(tau_syn_inv=torch.linspace(100.0, 300.0, features), tau_mem_inv=torch.linspace(50.0, 150.0, features),
                    v_leak=torch.linspace(-0.2, 0.1, features), v_th=torch.linspace(0.6, 1.1, features),
                    v_reset=torch.linspace(-0.3, 0.0, features))
    return dict(tau_syn_inv=torch.tensor(200.0), tau_mem_inv=torch.tensor(100.0), v_leak=torch.tensor(0.05),
                v_th=torch.tensor(0.8), v_reset=torch.tensor(-0.1))


@pytest.mark.parametrize("per_neuron", [False, True], ids=["shared", "per-neuron"])
@pytest.mark.parametrize("dt", [1e-3, 2.5e-4])
def test_cuba_lif_is_norse_lif_float32(per_neuron, dt):
    settings = constants(9, per_neuron)
    currents = (torch.randn(200, 3, 9, generator=torch.Generator().manual_seed(51)) * 0.6 + 0.3) * (dt / 1e-3)
    spikes, membranes, synaptic = CubaLIF(**settings, dt=dt)(currents)
    # norse's own initial state (v_leak, 0), given: its fallback takes only a number for v_leak.
    start = norse.LIFFeedForwardState(v=settings["v_leak"].expand(3, 9).clone(), i=torch.zeros(3, 9))
    with torch.no_grad():
        want_spikes, state = norse.LIF(norse.LIFParameters(**settings), dt=dt, record_states=True)(currents, start)
    assert torch.equal(spikes, want_spikes) and 0.01 < float(spikes.mean()) < 0.9
    assert same_bits(membranes, state.v) and same_bits(synaptic, state.i)


@pytest.mark.parametrize("per_neuron", [False, True], ids=["shared", "per-neuron"])
def test_cuba_li_is_norse_li_float32(per_neuron):
    settings = constants(9, per_neuron)
    del settings["v_th"], settings["v_reset"]
    currents = torch.randn(150, 3, 9, generator=torch.Generator().manual_seed(52))
    membranes, synaptic = CubaLI(**settings)(currents)
    start = norse.LIState(v=settings["v_leak"].expand(3, 9).clone(), i=torch.zeros(3, 9))
    with torch.no_grad():
        want, state = norse.LI(norse.LIParameters(**settings), record_states=True)(currents, start)
    assert same_bits(membranes, want) and same_bits(membranes, state.v) and same_bits(synaptic, state.i)


def reference64(currents, settings, dt, v0, i0, spikes):
    """The same Euler steps in float64, the spikes held at the float32 run's (the reset constant), or no
    threshold when `spikes` is None: charged membranes, membranes, synaptic currents."""
    c = {k: v.double() for k, v in settings.items()}
    v, i, charged, membranes, synaptic = v0, i0, [], [], []
    for t in range(currents.shape[0]):
        jump = i + currents[t]
        u = v + dt * c["tau_mem_inv"] * ((c["v_leak"] - v) + jump)
        i = jump - dt * c["tau_syn_inv"] * jump
        v = u if spikes is None else (1 - spikes[t]) * u + spikes[t] * c["v_reset"]
        charged.append(u)
        membranes.append(v)
        synaptic.append(i)
    return torch.stack(charged), torch.stack(membranes), torch.stack(synaptic)


@pytest.mark.parametrize("fires", [True, False], ids=["CubaLIF", "CubaLI"])
def test_gradients_with_the_reset_held_match_float64(fires):
    settings = constants(6, True)
    generator = torch.Generator().manual_seed(53)
    currents = torch.randn(80, 2, 6, generator=generator) * 0.6 + 0.2
    w_v, w_i = (torch.randn(80, 2, 6, generator=generator) for _ in range(2))
    v0, i0 = torch.randn(2, 2, 6, generator=generator) * 0.2
    x, v0_, i0_ = (t.clone().requires_grad_() for t in (currents, v0, i0))
    if fires:
        layer = CubaLIF(**settings, surrogate="fast_sigmoid", surrogate_parameter=1.0)
        spikes, membranes, synaptic = layer(x, v0_, i0_)
        (0.5 * spikes.sum() + (membranes * w_v).sum() + (synaptic * w_i).sum()).backward()
    else:
        del settings["v_th"], settings["v_reset"]
        spikes = None
        membranes, synaptic = CubaLI(**settings)(x, v0_, i0_)
        ((membranes * w_v).sum() + (synaptic * w_i).sum()).backward()
    x64, v064, i064 = (t.double().requires_grad_() for t in (currents, v0, i0))
    held = None if spikes is None else spikes.detach().double()
    charged, m64, s64 = reference64(x64, settings, 1e-3, v064, i064, held)
    loss = (m64 * w_v.double()).sum() + (s64 * w_i.double()).sum()
    if fires:
        # dL/dspike = 0.5 through the fast sigmoid of slope 1 at u - v_th: the gradient of
        # 0.5 * sign(e) * (1 - 1/(|e| + 1)), whose derivative is 0.5/(|e| + 1)^2.
        excess = charged - settings["v_th"].double()
        loss = loss + 0.5 * (torch.sign(excess) * (1 - 1 / (excess.abs() + 1))).sum()
    loss.backward()
    for ours, want in [(x, x64), (v0_, v064), (i0_, i064)]:
        assert float((ours.grad.double() - want.grad).abs().max()) <= 2e-5 * float(want.grad.abs().max())


def test_the_per_step_call_and_compile_give_the_whole_sequence_bits():
    torch._dynamo.reset()
    layer = CubaLIF(**constants(5, True))
    currents = torch.randn(40, 2, 5, generator=torch.Generator().manual_seed(54)) * 0.6 + 0.2
    whole = layer(currents)
    cell = CubaLIFCell(**constants(5, True))
    v, i, steps = None, None, []
    for t in range(40):
        spike, v, i = cell(currents[t], v, i)
        steps.append((spike, v, i))
    for k in range(3):
        assert same_bits(torch.stack([step[k] for step in steps]), whole[k])

    def run(module):
        x = currents.clone().requires_grad_()
        spikes, membranes, synaptic = module(x)
        (spikes.sum() + membranes.pow(2).sum() + synaptic.sum()).backward()
        return spikes, membranes, synaptic, x.grad

    for a, b in zip(run(layer), run(torch.compile(layer, fullgraph=True))):
        assert same_bits(a, b)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: CubaLIF(dt=0.0), r"dt must be a positive finite number, got 0\.0"),
        (lambda: CubaLIF(tau_mem_inv=-1.0), r"tau_mem_inv must be finite and not negative"),
        (lambda: CubaLIF(v_th=float("inf")), r"v_th must be finite"),
        (lambda: CubaLI(v_leak=torch.zeros(2, 2))(torch.ones(4, 3, 5)),
         r"v_leak has shape \(2, 2\), which does not broadcast against a step of the current, \[3, 5\]"),
        (lambda: CubaLIF(v_leak=torch.zeros(3))(torch.ones(4, 2, 5)),
         r"v_leak has shape \(3,\), which does not broadcast against a step of the current, \[2, 5\]"),
    ],
    ids=["dt", "tau", "v_th", "v_leak shape", "v_leak neurons"],
)
def test_bad_constants_name_the_argument(make, message):
    with pytest.raises(ValueError, match=message):
        make()
