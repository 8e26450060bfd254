"""`from_nir`: a NIR graph as a module of this package's layers, over time-major `[T, B, ...]` inputs."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Literal, cast

import nir
import numpy as np
import torch
from torch import Tensor, nn

from quorvel_nn.nir._conventions import Convention, decay, time_step
from quorvel_nn.nir._layers import (CurrentLIF, FirstOutput, LeakyIntegrator, PerStep, RecurrentLIF, Scale, Scaled,
                                    SumPool2d)
from quorvel_nn.nir._network import NIRNetwork, NodePath
from quorvel_nn.torch._leaky import Leaky
from quorvel_nn.torch._spike_linear import SpikeLinear

LinearKind = Literal["spike", "dense"]
SPIKING = (nir.LIF, nir.CubaLIF, nir.IF)  # the nodes whose outputs are spikes


class NIRImportError(ValueError):
    """A graph this importer cannot run; the message names the node."""


def from_nir(graph: nir.NIRGraph | str | os.PathLike[str], dt: float | None = None, *,
             convention: Convention = "snntorch", linear: LinearKind = "spike") -> NIRNetwork:
    """The NIR graph `graph` (or the file at that path) as a trainable module over `[T, B, ...]`.

    `convention` ("snntorch" or "norse") chooses how the continuous-time neurons become steps, and
    `dt` the time step (None: the convention's own, 1e-4 s for snntorch, 1e-3 s for norse); see
    `quorvel_nn.nir` for both. `linear="spike"` runs the Affine and Linear nodes fed by spiking
    neurons as `SpikeLinear` (sums of the weights the spikes select: within float32 rounding of
    nn.Linear, faster on sparse spikes), `"dense"` as `nn.Linear` everywhere (the libraries' own
    importers' products, bit for bit). Every weight and bias is an `nn.Parameter`."""
    if not isinstance(graph, nir.NIRGraph):
        graph = read_file(os.fspath(graph))
    if linear not in ("spike", "dense"):
        raise ValueError(f"linear must be 'spike' or 'dense', got {linear!r}")
    step = time_step(convention, dt)
    nodes, edges = flattened(graph)
    nodes, edges, recurrent = fold_recurrent_loops(nodes, edges)
    sources: dict[NodePath, list[NodePath]] = {path: [] for path in nodes}
    for source, target in edges:
        for path in (source, target):
            if path not in nodes:
                raise NIRImportError(f"edge ({shown(source)!r}, {shown(target)!r}) names node {shown(path)!r}, which "
                                     "the graph does not have")
        sources[target].append(source)
    inputs = [path for path, node in nodes.items() if isinstance(node, nir.Input)]
    outputs = [path for path, node in nodes.items() if isinstance(node, nir.Output)]
    if not inputs or not outputs:
        raise NIRImportError("the graph needs an Input node and an Output node")
    order = topological_order(nodes, edges)
    for source, target in edges:
        gives, takes = features_out(nodes[source]), features_in(nodes[target])
        if gives is not None and takes is not None and gives != takes:
            raise NIRImportError(f"node {shown(target)!r} ({type(nodes[target]).__name__}) takes {takes} features, but "
                                 f"node {shown(source)!r} ({type(nodes[source]).__name__}) gives {gives}")
    modules: dict[NodePath, nn.Module] = {}
    for path in order:
        node, name = nodes[path], shown(path)
        if not sources[path] and not isinstance(node, nir.Input):
            raise NIRImportError(f"node {name!r} ({type(node).__name__}) has no incoming edge")
        if isinstance(node, (nir.Input, nir.Output)):
            continue
        fed_by_spikes = all(isinstance(nodes[s], SPIKING) or s in recurrent for s in sources[path])
        if path in recurrent:
            modules[path] = recurrent_module(name, node, recurrent[path], step, convention)
        else:
            modules[path] = node_module(name, node, step, convention, linear == "spike" and fed_by_spikes)
    return NIRNetwork(modules, order, sources, inputs, outputs)


def read_file(path: str) -> nir.NIRGraph:
    """nir.read of `path`, its datasets' declared sizes checked first (a small file may declare a
    weight of many GiB, which h5py would allocate before anything could refuse it) and every failure
    to read reported with the file's name."""
    import h5py

    available = available_memory()
    try:
        with h5py.File(path, "r") as file:
            declared: list[tuple[str, int]] = []
            file.visititems(lambda key, item: declared.append((key, item.size * item.dtype.itemsize))
                            if isinstance(item, h5py.Dataset) else None)
    except OSError as error:
        raise NIRImportError(f"{path}: not a NIR file (HDF5) that can be read: {error}") from error
    total = sum(size for _, size in declared)
    if available is not None and total > available:
        largest = max(declared, key=lambda entry: entry[1])
        raise NIRImportError(f"{path}: its arrays declare {total} bytes ({largest[0]!r} alone {largest[1]}), more than "
                             f"the {available} bytes of memory available")
    try:
        return nir.read(path)
    except (KeyError, TypeError, ValueError, AttributeError, IndexError, OSError) as error:
        raise NIRImportError(f"{path}: not a NIR graph this version of nir can read ({type(error).__name__}: "
                             f"{error})") from error


def available_memory() -> int | None:
    """The bytes of physical memory not in use, where the system says (None elsewhere)."""
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def shown(path: NodePath) -> str:
    """A node's path as messages name it: the nested graphs' names and its own, joined by '.'."""
    return ".".join(path)


def flattened(graph: nir.NIRGraph, prefix: NodePath = ()) -> tuple[dict[NodePath, nir.NIRNode],
                                                                    list[tuple[NodePath, NodePath]]]:
    """The graph's nodes, keyed by their path from the outer graph, with every nested NIRGraph inlined
    (its Input and Output nodes joined to the edges around it)."""
    nodes: dict[NodePath, nir.NIRNode] = {}
    edges: list[tuple[NodePath, NodePath]] = []
    entries: dict[NodePath, list[NodePath]] = {}  # a nested graph -> its nodes fed by its Input nodes
    exits: dict[NodePath, list[NodePath]] = {}    # a nested graph -> its nodes that feed its Output nodes
    for name, node in graph.nodes.items():
        full = prefix + (name,)
        if isinstance(node, nir.NIRGraph):
            inner_nodes, inner_edges = flattened(node, full)
            # Its own Input and Output nodes, one level down (not those of graphs nested in it).
            depth = len(full) + 1
            inner_inputs = {n for n, v in inner_nodes.items() if isinstance(v, nir.Input) and len(n) == depth}
            inner_outputs = {n for n, v in inner_nodes.items() if isinstance(v, nir.Output) and len(n) == depth}
            entries[full] = [t for s, t in inner_edges if s in inner_inputs]
            exits[full] = [s for s, t in inner_edges if t in inner_outputs]
            nodes.update({n: v for n, v in inner_nodes.items() if n not in inner_inputs | inner_outputs})
            edges.extend((s, t) for s, t in inner_edges if s not in inner_inputs and t not in inner_outputs)
        else:
            nodes[full] = node
    for source, target in graph.edges:
        for s in exits.get(prefix + (source,), [prefix + (source,)]):
            for t in entries.get(prefix + (target,), [prefix + (target,)]):
                edges.append((s, t))
    return nodes, edges


def fold_recurrent_loops(nodes: dict[NodePath, nir.NIRNode], edges: list[tuple[NodePath, NodePath]]) -> tuple[
        dict[NodePath, nir.NIRNode], list[tuple[NodePath, NodePath]], dict[NodePath, nir.NIRNode]]:
    """Each loop of a LIF and an Affine or Linear node that feeds only it (LIF -> W -> LIF, as snntorch
    writes a recurrent layer) becomes one node, the LIF's, with the loop's weights kept beside it."""
    edges = list(dict.fromkeys(edges))
    recurrent: dict[NodePath, nir.NIRNode] = {}
    for source, target in list(edges):
        if (target, source) not in edges or source == target:
            continue
        lif, weights = (source, target) if isinstance(nodes.get(source), nir.LIF) else (target, source)
        if not isinstance(nodes.get(lif), nir.LIF) or not isinstance(nodes.get(weights), (nir.Affine, nir.Linear)):
            continue
        if [t for s, t in edges if s == weights] != [lif] or [s for s, t in edges if t == weights] != [lif]:
            continue
        recurrent[lif] = nodes.pop(weights)
        edges = [(s, t) for s, t in edges if weights not in (s, t)]
    return nodes, edges, recurrent


def topological_order(nodes: dict[NodePath, nir.NIRNode], edges: list[tuple[NodePath, NodePath]]) -> list[NodePath]:
    pending = {name: 0 for name in nodes}
    for _, target in edges:
        pending[target] += 1
    ready = [name for name, count in pending.items() if count == 0]
    order: list[NodePath] = []
    while ready:
        name = ready.pop(0)
        order.append(name)
        for source, target in edges:
            if source == name:
                pending[target] -= 1
                if pending[target] == 0:
                    ready.append(target)
    if len(order) != len(nodes):
        stuck = sorted(shown(path) for path in set(nodes) - set(order))
        raise NIRImportError(f"nodes {stuck} lie on a cycle that is not a recurrent LIF layer (a LIF node and an "
                             "Affine or Linear node feeding only each other): it cannot run here")
    return order


NEURONS = (nir.LIF, nir.CubaLIF, nir.IF, nir.LI, nir.CubaLI)


def neuron_count(node: nir.NIRNode) -> int:
    field = "v_threshold" if hasattr(node, "v_threshold") else ("tau" if hasattr(node, "tau") else "tau_mem")
    return int(np.asarray(getattr(node, field)).size)


def features_in(node: nir.NIRNode) -> int | None:
    """The features a node takes, where it fixes them (linear layers, neurons, Scale; neurons whose
    parameters are single numbers take any)."""
    if isinstance(node, (nir.Affine, nir.Linear)):
        return int(np.asarray(node.weight).shape[1])
    return features_out(node)


def features_out(node: nir.NIRNode) -> int | None:
    if isinstance(node, (nir.Affine, nir.Linear)):
        return int(np.asarray(node.weight).shape[0])
    if isinstance(node, NEURONS):
        return neuron_count(node) if neuron_count(node) > 1 else None
    if isinstance(node, nir.Scale):
        return int(np.asarray(node.scale).size)
    return None


def step_decay(node_name: str, node: nir.NIRNode, field: str, dt: float) -> np.ndarray:
    """1 - dt/tau of the node's time constant `field`, refused where it leaves [0, 1] (tau below dt)."""
    tau = array(node_name, node, field)
    if not np.all(np.isfinite(tau)) or np.any(tau < dt):
        raise NIRImportError(f"node {node_name!r} ({type(node).__name__}): {field} {tau.reshape(-1)[:4]} is shorter "
                             f"than dt = {dt}, so a step would decay by 1 - dt/{field} < 0; import with a dt below "
                             f"{field} (the one the graph was written for)")
    return decay(tau, dt)


def array(node_name: str, node: nir.NIRNode, field: str) -> np.ndarray:
    """The node's parameter `field` as numbers, every one finite (a NaN weight or time constant
    would run, and train, to NaN outputs without a word)."""
    value = getattr(node, field, None)
    if value is None:
        raise NIRImportError(f"node {node_name!r} ({type(node).__name__}) has no {field}")
    values = np.asarray(value)
    if values.dtype.kind not in "biuf":
        raise NIRImportError(f"node {node_name!r} ({type(node).__name__}): {field} must hold numbers, got "
                             f"{values.dtype}")
    if not np.all(np.isfinite(values)):
        where = tuple(int(i) for i in np.argwhere(~np.isfinite(values))[0]) if values.ndim else ()
        raise NIRImportError(f"node {node_name!r} ({type(node).__name__}): {field} must be finite, but holds "
                             f"{values[where]} at {where}")
    return values


def one_value(node_name: str, node: nir.NIRNode, field: str, values: np.ndarray) -> float | Tensor:
    """A number where every neuron has the same value, else a per-neuron float32 tensor."""
    flat = np.asarray(values).reshape(-1)
    if flat.size == 0 or not np.all(np.isfinite(flat)):
        raise NIRImportError(f"node {node_name!r} ({type(node).__name__}): {field} must be finite, got {flat}")
    return float(flat[0]) if np.all(flat == flat[0]) else torch.from_numpy(flat.astype(np.float32))


def require_zero(node_name: str, node: nir.NIRNode, field: str) -> None:
    if not np.all(array(node_name, node, field) == 0):
        raise NIRImportError(f"node {node_name!r} ({type(node).__name__}): {field} other than 0 is not supported "
                             "(the package's neurons leak towards 0 and reset to 0)")


def linear_module(name: str, node: nir.NIRNode, spike_inputs: bool) -> nn.Linear:
    weight = array(name, node, "weight")
    if weight.ndim != 2:
        raise NIRImportError(f"node {name!r} ({type(node).__name__}): weight must be (out, in), got shape {weight.shape}")
    bias = array(name, node, "bias") if isinstance(node, nir.Affine) else None
    if bias is not None and bias.shape != (weight.shape[0],):
        raise NIRImportError(f"node {name!r} (Affine): bias of shape {bias.shape} does not fit weight {weight.shape}")
    kind = SpikeLinear if spike_inputs else nn.Linear
    module = kind(weight.shape[1], weight.shape[0], bias=bias is not None)
    with torch.no_grad():
        module.weight.copy_(torch.from_numpy(weight.astype(np.float32)))
        if bias is not None:
            assert module.bias is not None
            module.bias.copy_(torch.from_numpy(bias.astype(np.float32)))
    return module


def lif_settings(name: str, node: nir.NIRNode, dt: float, convention: Convention) -> tuple[
        float | Tensor, float | Tensor, Tensor | None]:
    """(beta, threshold, input scale or None) of a LIF node under `convention`."""
    require_zero(name, node, "v_leak")
    require_zero(name, node, "v_reset")
    tau, r = array(name, node, "tau"), array(name, node, "r")
    threshold, beta = array(name, node, "v_threshold"), step_decay(name, node, "tau", dt)
    if convention == "snntorch":
        # snntorch scales the threshold, not the input, by r dt / tau.
        return (one_value(name, node, "tau", beta), one_value(name, node, "v_threshold", threshold / (r * dt / tau)),
                None)
    scale = (dt / tau).astype(np.float32)
    return (one_value(name, node, "tau", beta), one_value(name, node, "v_threshold", threshold),
            torch.from_numpy(scale.reshape(-1)))


def node_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, spike_inputs: bool) -> nn.Module:
    build = BUILDERS.get(type(node))
    if build is None:
        supported = ", ".join(sorted(t.__name__ for t in BUILDERS))
        raise NIRImportError(f"node {name!r} is a {type(node).__name__}, which this importer cannot run "
                             f"(it runs {supported}, and recurrent LIF loops)")
    return build(name, node, dt, convention, spike_inputs)


def lif_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    beta, threshold, scale = lif_settings(name, node, dt, convention)
    layer = FirstOutput(Leaky(beta=beta, threshold=threshold, reset="zero"))
    return layer if scale is None else Scaled(scale, layer)


def cuba_lif_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    require_zero(name, node, "v_leak")
    require_zero(name, node, "v_reset")
    tau_syn, tau_mem = array(name, node, "tau_syn"), array(name, node, "tau_mem")
    r, w_in, threshold = array(name, node, "r"), array(name, node, "w_in"), array(name, node, "v_threshold")
    alpha = one_value(name, node, "tau_syn", step_decay(name, node, "tau_syn", dt))
    beta = one_value(name, node, "tau_mem", step_decay(name, node, "tau_mem", dt))
    threshold_here = threshold / (w_in * dt / tau_syn) if convention == "snntorch" else threshold
    layer = FirstOutput(CurrentLIF(alpha, beta, one_value(name, node, "v_threshold", threshold_here)))
    if convention == "snntorch":  # the threshold, not the input, scaled by w_in dt / tau_syn
        return layer
    scale = (w_in * dt / tau_syn * r * dt / tau_mem).astype(np.float32).reshape(-1)
    return Scaled(torch.from_numpy(scale), layer)


def if_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    require_zero(name, node, "v_reset")
    r, threshold = array(name, node, "r"), array(name, node, "v_threshold")
    # snntorch compares v with v_threshold * r; norse adds the input as it comes and leaves r out.
    limit = threshold * r if convention == "snntorch" else threshold
    return FirstOutput(Leaky(beta=1.0, threshold=one_value(name, node, "v_threshold", limit), reset="zero"))


def li_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    require_zero(name, node, "v_leak")
    tau, r = array(name, node, "tau"), array(name, node, "r")
    scale = (r * dt / tau).astype(np.float32).reshape(-1)
    return LeakyIntegrator(torch.from_numpy(step_decay(name, node, "tau", dt).astype(np.float32).reshape(-1)),
                           torch.from_numpy(scale))


def cuba_li_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    require_zero(name, node, "v_leak")
    tau_syn, tau_mem = array(name, node, "tau_syn"), array(name, node, "tau_mem")
    r, w_in = array(name, node, "r"), array(name, node, "w_in")
    current = LeakyIntegrator(torch.from_numpy(step_decay(name, node, "tau_syn", dt).astype(np.float32).reshape(-1)),
                              torch.from_numpy((w_in * dt / tau_syn).astype(np.float32).reshape(-1)))
    membrane = LeakyIntegrator(torch.from_numpy(step_decay(name, node, "tau_mem", dt).astype(np.float32).reshape(-1)),
                               torch.from_numpy((r * dt / tau_mem).astype(np.float32).reshape(-1)))
    return nn.Sequential(current, membrane)


def affine_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, spike_inputs: bool) -> nn.Module:
    return linear_module(name, node, spike_inputs)


def scale_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    return Scale(torch.from_numpy(array(name, node, "scale").astype(np.float32)))


def flatten_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    # NIR counts the dimensions of one sample; torch's Flatten those of the batch.
    return PerStep(nn.Flatten(int(node.start_dim) + 1, int(node.end_dim) + 1 if node.end_dim >= 0 else node.end_dim))


def conv_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    weight = array(name, node, "weight")
    kind: Callable[..., nn.Module] = nn.Conv1d if isinstance(node, nir.Conv1d) else nn.Conv2d
    padding = node.padding if isinstance(node.padding, str) else tuple(np.atleast_1d(node.padding).tolist())
    conv = cast(nn.Conv1d | nn.Conv2d, kind(weight.shape[1] * int(node.groups), weight.shape[0], tuple(weight.shape[2:]),
                stride=tuple(np.atleast_1d(node.stride).tolist()), padding=padding,
                dilation=tuple(np.atleast_1d(node.dilation).tolist()), groups=int(node.groups),
                bias=node.bias is not None))
    with torch.no_grad():
        conv.weight.copy_(torch.from_numpy(weight.astype(np.float32)))
        if conv.bias is not None:
            conv.bias.copy_(torch.from_numpy(array(name, node, "bias").astype(np.float32).reshape(-1)))
    return PerStep(conv)


def pool_module(name: str, node: nir.NIRNode, dt: float, convention: Convention, _: bool) -> nn.Module:
    kernel, stride = tuple(np.atleast_1d(node.kernel_size).tolist()), tuple(np.atleast_1d(node.stride).tolist())
    padding = tuple(np.atleast_1d(node.padding).tolist())
    if isinstance(node, nir.SumPool2d):
        return PerStep(SumPool2d(kernel, stride, padding))
    return PerStep(nn.AvgPool2d(kernel, stride, padding))


def recurrent_module(name: str, node: nir.NIRNode, weights: nir.NIRNode, dt: float, convention: Convention) -> nn.Module:
    beta, threshold, scale = lif_settings(name, node, dt, convention)
    weight = array(name, weights, "weight")
    size = int(np.asarray(node.v_threshold).size)
    if weight.shape != (size, size):
        raise NIRImportError(f"node {name!r}: its recurrent weights have shape {weight.shape}, not ({size}, {size})")
    bias = array(name, weights, "bias") if isinstance(weights, nir.Affine) else None
    layer = RecurrentLIF(beta, size, threshold, bias=bias is not None)
    with torch.no_grad():
        layer.recurrent.weight.copy_(torch.from_numpy(weight.astype(np.float32)))
        if bias is not None:
            layer.recurrent.bias.copy_(torch.from_numpy(bias.astype(np.float32)))
    wrapped = FirstOutput(layer)
    return wrapped if scale is None else Scaled(scale, wrapped)


BUILDERS: dict[type, Callable[[str, nir.NIRNode, float, Convention, bool], nn.Module]] = {
    nir.Affine: affine_module, nir.Linear: affine_module, nir.Scale: scale_module, nir.Flatten: flatten_module,
    nir.Conv1d: conv_module, nir.Conv2d: conv_module, nir.AvgPool2d: pool_module, nir.SumPool2d: pool_module,
    nir.LIF: lif_module, nir.CubaLIF: cuba_lif_module, nir.IF: if_module, nir.LI: li_module, nir.CubaLI: cuba_li_module,
}
