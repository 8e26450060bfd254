"""quorvel_nn.nir against the libraries themselves: graphs written as snntorch's and norse's exporters
write them, imported here and by the library's own importer, give the same outputs on the same
input; networks exported here, imported by snntorch and norse, give ours; a file round trip; a graph
of every node type the importer runs, trained; refusals that name the node."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
nir = pytest.importorskip("nir")
snn = pytest.importorskip("snntorch")
norse = pytest.importorskip("norse.torch")

import snntorch.utils  # noqa: E402
from snntorch.import_nir import import_from_nir  # noqa: E402

from quorvel_nn.nir import CurrentLIF, NIRExportError, RecurrentLIF, NIRImportError, from_nir, to_nir  # noqa: E402
from quorvel_nn.torch import Leaky, RLeaky, Synaptic  # noqa: E402

IN, HIDDEN, OUT = 12, 16, 5


def float32(values):
    return np.asarray(values, dtype=np.float32)


def zeros(size):
    return np.zeros(size, np.float32)


def affine(rng, outputs, inputs, scale=1.0):
    return nir.Affine(weight=float32(rng.normal(size=(outputs, inputs)) * scale), bias=float32(rng.normal(size=outputs) * 0.3))


def snntorch_lif(beta, size, dt=1e-4, threshold=1.0):
    """A LIF node as snntorch's exporter writes Leaky(beta): tau = dt/(1 - beta), r = tau/dt."""
    tau = np.full(size, dt / (1 - beta), np.float32)
    return nir.LIF(tau=tau, r=float32(tau / dt), v_leak=zeros(size), v_threshold=np.full(size, threshold, np.float32),
                   v_reset=zeros(size))


def snntorch_cuba_lif(alpha, beta, size, dt=1e-4, threshold=1.0):
    """As snntorch's exporter writes Synaptic(alpha, beta): w_in = tau_syn/dt, r = tau_mem/dt."""
    tau_syn, tau_mem = np.full(size, dt / (1 - alpha), np.float32), np.full(size, dt / (1 - beta), np.float32)
    return nir.CubaLIF(tau_syn=tau_syn, tau_mem=tau_mem, r=float32(tau_mem / dt), v_leak=zeros(size),
                       v_threshold=np.full(size, threshold, np.float32), v_reset=zeros(size), w_in=float32(tau_syn / dt))


def norse_lif(tau, size, threshold):
    """As norse's exporter writes LIFBoxCell: tau = 1/tau_mem_inv, r = 1."""
    return nir.LIF(tau=np.full(size, tau, np.float32), r=np.ones(size, np.float32), v_leak=zeros(size),
                   v_threshold=np.full(size, threshold, np.float32), v_reset=zeros(size))


def chain(*layers):
    """Input -> layers -> Output, named as exporters name them (0, 1, ...)."""
    size_in = layers[0].weight.shape[1]
    nodes = {"input": nir.Input(input_type=np.array([size_in]))}
    edges, previous = [], "input"
    for index, layer in enumerate(layers):
        if isinstance(layer, nir.NIRGraph):
            nodes[str(index)] = layer
        else:
            nodes[str(index)] = layer
        edges.append((previous, str(index)))
        previous = str(index)
    last = layers[-1]
    size_out = (last.nodes["lif"].v_threshold.size if isinstance(last, nir.NIRGraph)
                else np.asarray(getattr(last, "v_threshold", getattr(last, "tau", None))).size)
    nodes["output"] = nir.Output(output_type=np.array([size_out]))
    edges.append((previous, "output"))
    return nir.NIRGraph(nodes=nodes, edges=edges)


def recurrent_lif(rng, beta, size, dt=1e-4):
    """As snntorch's exporter writes RLeaky(all_to_all=True): a graph of the LIF and its weights in a loop."""
    return nir.NIRGraph(nodes={
        "input": nir.Input(input_type=np.array([size])),
        "lif": snntorch_lif(beta, size, dt, threshold=0.8),
        # Linear, not Affine: snntorch's importer (through nirtorch 2.6) feeds the loop nothing at the
        # first step, where RLeaky, which its exporter writes the loop from, adds the bias.
        "w_rec": nir.Linear(weight=float32(rng.normal(size=(size, size)) * 0.3)),
        "output": nir.Output(output_type=np.array([size])),
    }, edges=[("input", "lif"), ("lif", "w_rec"), ("w_rec", "lif"), ("lif", "output")])


def run_stepwise(network, x):
    """An imported network a step at a time from fresh states, the state its executor returns handed
    back (snntorch's neurons keep theirs inside too, init_hidden, reset first)."""
    snntorch.utils.reset(network)
    state, outputs = None, []
    with torch.no_grad():
        for step in x:
            out, state = network(step, state)
            outputs.append(out)
    return torch.stack(outputs)


def inputs(seed, scale=2.0, steps=60, batch=8):
    return torch.from_numpy(float32(np.random.default_rng(seed).normal(size=(steps, batch, IN)) * scale))


def graph_of(case, rng):
    if case == "Affine + LIF":
        return chain(affine(rng, HIDDEN, IN), snntorch_lif(0.9, HIDDEN), affine(rng, OUT, HIDDEN),
                     snntorch_lif(0.8, OUT))
    if case == "Affine + CubaLIF":
        return chain(affine(rng, HIDDEN, IN), snntorch_cuba_lif(0.7, 0.9, HIDDEN), affine(rng, OUT, HIDDEN),
                     snntorch_cuba_lif(0.6, 0.8, OUT))
    if case == "recurrent LIF":
        return chain(affine(rng, HIDDEN, IN, 0.5), recurrent_lif(rng, 0.9, HIDDEN))
    if case == "norse Affine + LIF":
        return chain(affine(rng, HIDDEN, IN), norse_lif(0.01, HIDDEN, 0.1), affine(rng, OUT, HIDDEN),
                     norse_lif(0.005, OUT, 0.05))
    if case == "norse Affine + IF":
        return chain(affine(rng, HIDDEN, IN), nir.IF(r=np.ones(HIDDEN, np.float32), v_threshold=np.full(HIDDEN, 1.5, np.float32),
                                                     v_reset=zeros(HIDDEN)))
    if case == "norse LI readout":
        return chain(affine(rng, OUT, IN), nir.LI(tau=np.full(OUT, 0.02, np.float32), r=np.ones(OUT, np.float32),
                                                  v_leak=zeros(OUT)))
    raise AssertionError(case)


# (graph, library, how ours must agree): "bits" is torch.equal; "rounding" spikes equal on these
# inputs (an output within rounding of a threshold could flip one) and membranes within 1e-5.
INTEROPERABILITY = [
    ("Affine + LIF", "snntorch", "bits"),
    ("Affine + CubaLIF", "snntorch", "bits"),
    ("recurrent LIF", "snntorch", "rounding"),
    ("norse Affine + LIF", "norse", "rounding"),
    ("norse Affine + IF", "norse", "bits"),
    ("norse LI readout", "norse", "rounding"),
]


@pytest.mark.parametrize("case, library, agreement", INTEROPERABILITY)
def test_a_graph_runs_here_as_it_runs_in_its_library(case, library, agreement):
    graph = graph_of(case, np.random.default_rng(3))
    x = inputs(4)
    if library == "snntorch":
        theirs = run_stepwise(import_from_nir(graph_of(case, np.random.default_rng(3))), x)
    else:
        theirs = run_stepwise(norse.from_nir(graph, dt=1e-3), x)
    if case == "norse LI readout":
        # norse 1.1.0's importer drops LI nodes (its graph then gives the Affine's currents), so the
        # readout is norse's own LIBoxCell, which its LIF import uses, run on those currents.
        li = graph.nodes["1"]
        cell = norse.LIBoxCell(norse.LIBoxParameters(tau_mem_inv=torch.from_numpy(1 / li.tau),
                                                     v_leak=torch.from_numpy(li.v_leak)), dt=1e-3)
        theirs = run_stepwise(cell, theirs)
    ours = from_nir(graph, convention=library, linear="dense")(x).detach()
    assert ours.shape == theirs.shape
    if agreement == "bits":
        assert torch.equal(ours, theirs)
    else:
        torch.testing.assert_close(ours, theirs, rtol=0, atol=1e-5)
    if case != "norse LI readout":
        assert 0.02 < float(ours.mean()) < 0.8  # spikes that mean something


def test_spike_linear_stays_within_rounding_of_the_dense_import():
    graph = graph_of("Affine + LIF", np.random.default_rng(3))
    x = (inputs(5) > 0.5).float()  # spikes into the first Affine too
    network = from_nir(graph)
    assert type(network.nodes["2"]).__name__ == "SpikeLinear"  # the Affine fed by LIF spikes
    assert type(network.nodes["0"]).__name__ == "Linear"  # fed by the graph's input
    assert torch.equal(network(x), from_nir(graph, linear="dense")(x))


def exported_network(kind):
    torch.manual_seed(9)
    if kind == "Leaky + CurrentLIF":
        return torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), Leaky(beta=0.9, reset="zero"), torch.nn.Linear(HIDDEN, OUT),
                                   CurrentLIF(alpha=0.7, beta=0.85, threshold=0.5))
    if kind == "RecurrentLIF":
        network = torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), RecurrentLIF(beta=0.9, features=HIDDEN, threshold=0.8))
        with torch.no_grad():
            network[1].recurrent.weight.mul_(0.5)
        return network
    if kind == "IF":
        return torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), Leaky(beta=1.0, threshold=1.5, reset="zero"))
    raise AssertionError(kind)


def run_ours(network, x):
    with torch.no_grad():
        out = x
        for layer in network:
            out = layer(out)
            out = out[0] if isinstance(out, tuple) else out
    return out


@pytest.mark.parametrize("kind, library, agreement", [
    ("Leaky + CurrentLIF", "snntorch", "bits"),
    ("RecurrentLIF", "snntorch", "rounding"),
    ("Leaky + CurrentLIF", "norse", "rounding"),
    ("IF", "norse", "bits"),
])
def test_a_network_exported_here_runs_in_the_library_as_it_runs_here(kind, library, agreement):
    network = exported_network(kind)
    x = inputs(6)
    ours = run_ours(network, x)
    graph = to_nir(network, convention=library)
    if library == "snntorch":
        theirs = run_stepwise(import_from_nir(graph), x)
    else:
        theirs = run_stepwise(norse.from_nir(graph, dt=1e-3), x)
    if agreement == "bits":
        assert torch.equal(ours, theirs)
    else:
        torch.testing.assert_close(ours, theirs, rtol=0, atol=1e-5)
    assert 0.02 < float(ours.mean()) < 0.8


def test_a_file_round_trip_runs_the_same_network(tmp_path):
    network = exported_network("Leaky + CurrentLIF")
    path = tmp_path / "network.nir"
    nir.write(str(path), to_nir(network))
    x = inputs(7)
    assert torch.equal(from_nir(path, linear="dense")(x).detach(), run_ours(network, x))


def every_node_graph():
    rng = np.random.default_rng(11)
    channels, side = 2, 6
    nodes = {
        "input": nir.Input(input_type=np.array([1, side, side])),
        "conv": nir.Conv2d(input_shape=(side, side), weight=float32(rng.normal(size=(channels, 1, 3, 3))), stride=1,
                           padding=1, dilation=1, groups=1, bias=float32(rng.normal(size=channels) * 0.1)),
        "pool": nir.SumPool2d(kernel_size=np.array([2, 2]), stride=np.array([2, 2]), padding=np.array([0, 0])),
        "avg": nir.AvgPool2d(kernel_size=np.array([1, 1]), stride=np.array([1, 1]), padding=np.array([0, 0])),
        "flat": nir.Flatten(input_type={"input": np.array([channels, side // 2, side // 2])}, start_dim=0, end_dim=-1),
        "scale": nir.Scale(scale=np.full(channels * (side // 2) ** 2, 1.5, np.float32)),
        "fc1": affine(rng, HIDDEN, channels * (side // 2) ** 2),
        "lif": snntorch_lif(0.9, HIDDEN),
        "fc2": nir.Linear(weight=float32(rng.normal(size=(HIDDEN, HIDDEN)))),
        "cuba": snntorch_cuba_lif(0.7, 0.9, HIDDEN),
        "fc3": affine(rng, HIDDEN, HIDDEN),
        "if": nir.IF(r=np.ones(HIDDEN, np.float32), v_threshold=np.ones(HIDDEN, np.float32), v_reset=zeros(HIDDEN)),
        "fc_wide": affine(rng, 2 * 8, HIDDEN),
        "fc4": affine(rng, OUT, 2 * 8),
        "li": nir.LI(tau=np.full(OUT, 1e-3, np.float32), r=np.full(OUT, 10.0, np.float32), v_leak=zeros(OUT)),
        "cuba_li": nir.CubaLI(tau_syn=np.full(OUT, 5e-4, np.float32), tau_mem=np.full(OUT, 1e-3, np.float32),
                              r=np.full(OUT, 10.0, np.float32), v_leak=zeros(OUT), w_in=np.full(OUT, 5.0, np.float32)),
        "output": nir.Output(output_type=np.array([OUT])),
    }
    edges = [("input", "conv"), ("conv", "pool"), ("pool", "avg"), ("avg", "flat"), ("flat", "scale"), ("scale", "fc1"),
             ("fc1", "lif"), ("lif", "fc2"), ("fc2", "cuba"), ("cuba", "fc3"), ("fc3", "if"), ("if", "fc_wide"),
             ("fc_wide", "fc4"), ("fc4", "li"), ("fc4", "cuba_li"), ("li", "output"), ("cuba_li", "output")]
    return nir.NIRGraph(nodes=nodes, edges=edges)


def test_a_graph_of_every_supported_node_trains():
    network = from_nir(every_node_graph())
    x = torch.rand(20, 4, 1, 6, 6) * 3
    out = network(x)
    assert out.shape == (20, 4, OUT)
    out.pow(2).mean().backward()
    trained = dict(network.named_parameters())
    assert len(trained) == 11  # conv weight and bias, 4 Affine weights and biases, 1 Linear weight
    for name, parameter in trained.items():
        assert parameter.grad is not None and parameter.grad.abs().sum() > 0, name


def with_node(graph, name, node):
    graph.nodes[name] = node
    return graph


@pytest.mark.parametrize("change, message", [
    (lambda g: with_node(g, "1", nir.Delay(delay=np.ones(HIDDEN, np.float32))), "node '1' is a Delay"),
    (lambda g: with_node(g, "1", nir.Threshold(threshold=np.ones(HIDDEN, np.float32))), "node '1' is a Threshold"),
    (lambda g: with_node(g, "2", nir.Affine(weight=np.ones((OUT, HIDDEN + 1), np.float32), bias=zeros(OUT))),
     "node '2' \\(Affine\\) takes 17 features, but node '1' \\(LIF\\) gives 16"),
    (lambda g: with_node(g, "1", nir.LIF(tau=np.ones(HIDDEN, np.float32), r=np.ones(HIDDEN, np.float32),
                                         v_leak=np.full(HIDDEN, 0.5, np.float32), v_threshold=np.ones(HIDDEN, np.float32))),
     "node '1' \\(LIF\\): v_leak other than 0"),
    (lambda g: with_node(g, "0", nir.Affine(weight=np.ones((HIDDEN, IN), np.float32), bias=None)), "node '0' \\(Affine\\) has no bias"),
    (lambda g: with_node(g, "extra", nir.Output(output_type=np.array([OUT]))), "node 'extra' \\(Output\\) has no incoming edge"),
    (lambda g: with_node(g, "0", nir.Affine(weight=np.where(np.eye(HIDDEN, IN) > 0, np.nan, 1).astype(np.float32),
                                            bias=zeros(HIDDEN))),
     "node '0' \\(Affine\\): weight must be finite, but holds nan at \\(0, 0\\)"),
    (lambda g: with_node(g, "1", nir.LIF(tau=np.full(HIDDEN, np.nan, np.float32), r=np.ones(HIDDEN, np.float32),
                                         v_leak=zeros(HIDDEN), v_threshold=np.ones(HIDDEN, np.float32),
                                         v_reset=zeros(HIDDEN))),
     "node '1' \\(LIF\\): tau must be finite"),
    (lambda g: with_node(g, "3", nir.LIF(tau=np.full(OUT, 1e-3, np.float32), r=np.ones(OUT, np.float32),
                                         v_leak=zeros(OUT), v_threshold=np.full(OUT, np.inf, np.float32),
                                         v_reset=zeros(OUT))),
     "node '3' \\(LIF\\): v_threshold must be finite, but holds inf"),
])
def test_a_graph_it_cannot_run_is_refused_naming_the_node(change, message):
    graph = change(graph_of("Affine + LIF", np.random.default_rng(3)))
    with pytest.raises(NIRImportError, match=message):
        from_nir(graph)


def renamed(graph, names):
    """The graph with its nodes renamed by `names` (old -> new), its edges following."""
    nodes = {names.get(name, name): node for name, node in graph.nodes.items()}
    edges = [(names.get(s, s), names.get(t, t)) for s, t in graph.edges]
    return nir.NIRGraph(nodes=nodes, edges=edges)


def nested(graph, outer, inner_input, names):
    """The graph with the nodes in `names` (old -> name inside) moved into a graph named `outer`,
    whose Input node is named `inner_input`; they must form a chain in the graph's order."""
    inside = [name for name in graph.nodes if name in names]
    first, last = inside[0], inside[-1]
    size_in = np.asarray(graph.nodes[first].weight).shape[1]
    size_out = np.asarray(graph.nodes[last].v_threshold).size
    inner = nir.NIRGraph(nodes={inner_input: nir.Input(input_type=np.array([size_in])),
                                **{names[name]: graph.nodes[name] for name in inside},
                                "output": nir.Output(output_type=np.array([size_out]))},
                         edges=[(inner_input, names[first])] + [(names[s], names[t]) for s, t in graph.edges
                                                                 if s in names and t in names]
                         + [(names[last], "output")])
    nodes = {name: node for name, node in graph.nodes.items() if name not in names}
    nodes[outer] = inner
    edges = [(outer if s == last else s, outer if t == first else t) for s, t in graph.edges
             if not (s in names and t in names)]
    return nir.NIRGraph(nodes=nodes, edges=edges)


@pytest.mark.parametrize("change", [
    # Names that differ only by '.' and '_' (torch's module names cannot hold a '.').
    lambda g: renamed(g, {"0": "fc.1", "2": "fc_1"}),
    # A nested graph 'sub' holding 'w' beside a node 'sub.w' of the outer graph, its Input named 'in.x'.
    lambda g: renamed(nested(g, "sub", "in.x", {"0": "w", "1": "lif"}), {"2": "sub.w"}),
    # Names torch's ModuleDict has as attributes, and the characters the module names escape.
    lambda g: renamed(g, {"0": "keys", "1": "%2E", "2": ".", "3": "a/b"}),
], ids=["dot and underscore", "nested beside dotted", "reserved and escaped"])
def test_every_node_keeps_its_own_module_whatever_its_name(change):
    graph = graph_of("Affine + LIF", np.random.default_rng(4))
    x = inputs(4)
    network, original = from_nir(change(graph)), from_nir(graph)
    assert len(list(network.parameters())) == len(list(original.parameters())) == 4
    assert network.inputs == ["input"]
    with torch.no_grad():
        assert torch.equal(network(x), original(x))


def test_a_file_is_checked_before_it_is_read_and_named_when_it_cannot_be(tmp_path):
    h5py = pytest.importorskip("h5py")
    broken = tmp_path / "broken.nir"
    broken.write_bytes(b"not hdf5 at all")
    with pytest.raises(NIRImportError, match=f"{broken}: not a NIR file"):
        from_nir(broken)
    written = tmp_path / "graph.nir"
    nir.write(written, graph_of("Affine + LIF", np.random.default_rng(5)))
    with h5py.File(written, "r+") as file:
        del file["node/nodes/1/tau"]
    with pytest.raises(NIRImportError, match=f"{written}: not a NIR graph"):
        from_nir(written)
    # A few KB declaring 360 GB: refused from its metadata, before h5py allocates anything.
    with h5py.File(written, "r+") as file:
        del file["node/nodes/0/weight"]
        file.create_dataset("node/nodes/0/weight", shape=(300_000, 300_000), dtype=np.float32, chunks=(1000, 1000),
                            compression="gzip")
    assert written.stat().st_size < 1_000_000
    with pytest.raises(NIRImportError, match="declare .* bytes \\('node/nodes/0/weight' alone 360000000000\\)"):
        from_nir(written)


@pytest.mark.parametrize("network, message", [
    (torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), Leaky(beta=0.9)), "resets by 'subtract'"),
    (torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), torch.nn.ReLU()), "layer '1' is a ReLU"),
    (torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), Synaptic(alpha=0.7, beta=0.9, reset="zero")),
     "layer '1' is a Synaptic, whose reset .* use quorvel_nn.nir.CurrentLIF"),
    (torch.nn.Sequential(torch.nn.Linear(IN, HIDDEN), RLeaky(beta=0.9, linear_features=HIDDEN, reset="zero")),
     "layer '1' is a RLeaky, whose reset .* use quorvel_nn.nir.RecurrentLIF"),
])
def test_a_network_it_cannot_write_is_refused_naming_the_layer(network, message):
    with pytest.raises(NIRExportError, match=message):
        to_nir(network)


@pytest.mark.parametrize("dt, convention, message", [
    (0.0, "snntorch", "dt must be a positive finite number"),
    (float("nan"), "norse", "dt must be a positive finite number"),
    (None, "spyx", "convention must be one of 'snntorch', 'norse'"),
])
def test_a_bad_dt_or_convention_is_refused(dt, convention, message):
    with pytest.raises(ValueError, match=message):
        from_nir(graph_of("Affine + LIF", np.random.default_rng(3)), dt, convention=convention)


def test_norse_exporters_time_constants_are_refused_for_what_they_are():
    """norse 1.1.0's to_nir writes tau = dt / tau_mem_inv (1e-5 s for its 10 ms default), which its
    own from_nir reads back as 1/tau: imported here the step would decay by 1 - dt/tau = -99."""
    exported = norse.to_nir(norse.SequentialState(torch.nn.Linear(IN, HIDDEN), norse.LIFBoxCell()), torch.randn(1, IN))
    with pytest.raises(NIRImportError, match="node '1' \\(LIF\\): tau .* is shorter than dt = 0.001"):
        from_nir(exported, convention="norse")


def test_the_example_trains_here_and_runs_the_written_file_in_snntorch(tmp_path):
    pytest.importorskip("sklearn")
    import export_to_snntorch

    result = export_to_snntorch.main(["--epochs", "8", "--output", str(tmp_path / "network.nir")])
    assert (tmp_path / "network.nir").stat().st_size > 0
    assert result["agreement"] > 0.999  # a membrane within rounding of its threshold may flip a spike
    assert abs(result["accuracy"] - result["snntorch accuracy"]) <= 0.01
    assert result["accuracy"] > 0.25  # it learned something in eight epochs (chance: 0.1)
