"""quorvel_nn.torch.LSNN against norse's LSNN itself: float32 spikes, membranes, currents and thresholds
bit for bit; gradients (the reset held, the adaptation through the surrogate) against float64 autograd
of the same equations; the per-step call; torch.compile; the native pass's refusals."""

import numpy as np
import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")
norse = pytest.importorskip("norse.torch")

from quorvel_nn import _native  # noqa: E402
from quorvel_nn.torch import LSNN, LSNNCell  # noqa: E402



def constants(features, per_neuron):
    if per_neuron:
        return dict(tau_syn_inv=torch.linspace(100.0, 300.0, features), tau_mem_inv=torch.linspace(50.0, 150.0, features),
                    tau_adapt_inv=torch.linspace(1.0, 20.0, features), v_leak=torch.linspace(-0.2, 0.1, features),
                    v_th=torch.linspace(0.3, 0.6, features), v_reset=torch.linspace(-0.3, 0.0, features),
                    beta=torch.linspace(0.5, 1.8, features))
    return dict(tau_syn_inv=torch.tensor(200.0), tau_mem_inv=torch.tensor(100.0), tau_adapt_inv=torch.tensor(5.0),
                v_leak=torch.tensor(0.0), v_th=torch.tensor(0.4), v_reset=torch.tensor(-0.1), beta=torch.tensor(0.9))


@pytest.mark.parametrize("per_neuron", [False, True], ids=["shared", "per-neuron"])
def test_lsnn_is_norse_lsnn_float32(per_neuron):
    settings = constants(9, per_neuron)
    currents = torch.randn(300, 3, 9, generator=torch.Generator().manual_seed(61)) * 0.6 + 0.3
    spikes, membranes, synaptic, thresholds = LSNN(**settings)(currents)
    start = norse.LSNNFeedForwardState(v=settings["v_leak"].expand(3, 9).clone(), i=torch.zeros(3, 9),
                                       b=settings["v_th"].expand(3, 9).clone())
    with torch.no_grad():
        want, state = norse.LSNN(norse.LSNNParameters(**settings), record_states=True)(currents, start)
    assert torch.equal(spikes, want) and 0.01 < float(spikes.mean()) < 0.5
    assert same_bits(membranes, state.v) and same_bits(synaptic, state.i) and same_bits(thresholds, state.b)
    assert float((thresholds - settings["v_th"]).max()) > 0.1  # the thresholds adapted


def reference64(x, c, dt, v, i, b, spikes):
    """norse's steps in float64, the reset of v held at the float32 run's spikes, the adaptation through a
    spike function whose derivative is the fast sigmoid's of slope 1 (norse's SuperSpike)."""
    outputs = []
    for t in range(x.shape[0]):
        u = v + dt * c["tau_mem_inv"] * ((c["v_leak"] - v) + i)
        decayed = i - dt * c["tau_syn_inv"] * i
        a = b + dt * c["tau_adapt_inv"] * (c["v_th"] - b)
        e = u - a
        smooth = torch.sign(e) * (1 - 1 / (e.abs() + 1))  # derivative 1/(|e| + 1)^2
        z = spikes[t] + (smooth - smooth.detach())
        v = (1 - spikes[t]) * u + spikes[t] * c["v_reset"]
        b = a + z * c["beta"]
        i = decayed + x[t]
        outputs.append((z, v, i, b))
    return [torch.stack([step[k] for step in outputs]) for k in range(4)]


def test_gradients_match_float64_with_the_reset_held_and_the_adaptation_kept():
    settings = constants(6, True)
    generator = torch.Generator().manual_seed(62)
    currents = torch.randn(120, 2, 6, generator=generator) * 0.6 + 0.3
    weights = [torch.randn(120, 2, 6, generator=generator) for _ in range(4)]
    starts = [torch.randn(2, 6, generator=generator) * 0.1 + shift for shift in (0.0, 0.0, 0.5)]
    x, *initial = (t.clone().requires_grad_() for t in (currents, *starts))
    results = LSNN(**settings)(x, *initial)
    sum((r * w).sum() for r, w in zip(results, weights)).backward()
    assert float(results[0].mean()) > 0.02

    c = {k: v.double() for k, v in settings.items()}
    x64, *initial64 = (t.double().requires_grad_() for t in (currents, *starts))
    results64 = reference64(x64, c, 1e-3, *initial64, results[0].detach().double())
    sum((r * w.double()).sum() for r, w in zip(results64, weights)).backward()
    for ours, want in zip((x, *initial), (x64, *initial64)):
        assert float((ours.grad.double() - want.grad).abs().max()) <= 2e-5 * float(want.grad.abs().max())


def test_the_per_step_call_and_compile_give_the_whole_sequence_bits():
    torch._dynamo.reset()
    layer = LSNN(**constants(5, True))
    currents = torch.randn(40, 2, 5, generator=torch.Generator().manual_seed(63)) * 0.6 + 0.3
    whole = layer(currents)
    cell = LSNNCell(**constants(5, True))
    v = i = b = None
    steps = []
    for t in range(40):
        spike, v, i, b = cell(currents[t], v, i, b)
        steps.append((spike, v, i, b))
    for k in range(4):
        assert same_bits(torch.stack([step[k] for step in steps]), whole[k])

    def run(module):
        x = currents.clone().requires_grad_()
        results = module(x)
        sum(r.pow(2).sum() for r in results).backward()
        return (*results, x.grad)

    for a, b in zip(run(layer), run(torch.compile(layer, fullgraph=True))):
        assert same_bits(a, b)


def test_the_native_pass_refuses_the_given_route_and_bad_constants():
    x = np.zeros((1, 3, 2), np.float32)
    names = ("mem_rate", "syn_rate", "adapt_rate", "v_leak", "v_th", "v_reset", "beta")
    constants = {name: np.float32(v) for name, v in zip(names, (0.1, -0.2, 0.01, 0.0, 1.0, 0.0, 1.8))}
    initial = [np.float32(0.0), np.float32(0.0), np.float32(1.0)]
    outputs = _native.neuron_forward("lsnn", x, initial, constants)
    with pytest.raises(ValueError, match="surrogate 'given' does not apply"):
        _native.neuron_backward("lsnn", [outputs[0], None, None, None], list(outputs), initial, constants,
                                "given", 1.0)
    with pytest.raises(ValueError, match="beta must be finite, got nan"):
        _native.neuron_forward("lsnn", x, initial, {**constants, "beta": np.float32("nan")})
