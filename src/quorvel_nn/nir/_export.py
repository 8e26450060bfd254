"""`to_nir`: a network of this package's layers as a NIR graph, under a library's convention."""

from __future__ import annotations

from collections.abc import Sequence

import nir
import numpy as np
import torch
from torch import Tensor, nn

from quorvel_nn.nir._conventions import Convention, time_constant, time_step
from quorvel_nn.nir._layers import CurrentLIF, FirstOutput, RecurrentLIF
from quorvel_nn.nir._network import NIRNetwork
from quorvel_nn.torch._leaky import Leaky
from quorvel_nn.torch._recurrent import RLeaky
from quorvel_nn.torch._synaptic import Synaptic


class NIRExportError(ValueError):
    """A module `to_nir` cannot write; the message names it."""


def per_neuron(value: Tensor, size: int) -> np.ndarray:
    return np.broadcast_to(value.detach().to(torch.float32, copy=True).numpy(), (size,)).copy()


def require_zero_reset(name: str, layer: nn.Module) -> None:
    if getattr(layer, "reset", None) != "zero":
        raise NIRExportError(f"layer {name!r} ({type(layer).__name__}) resets by {getattr(layer, 'reset', None)!r}: "
                             "NIR's neurons reset to v_reset, which is reset='zero'")


def features_of(name: str, layer: nn.Module, previous: int | None) -> int:
    sizes = [p.numel() for p in (getattr(layer, "beta", None), getattr(layer, "threshold", None))
             if isinstance(p, Tensor) and p.numel() > 1]
    if sizes:
        return sizes[0]
    if previous is None:
        raise NIRExportError(f"layer {name!r} ({type(layer).__name__}): its size cannot be told (scalar parameters "
                             "and no linear layer before it); give it per-neuron parameters")
    return previous


def input_weights(taus: list[np.ndarray], decays: list[np.ndarray], limit: np.ndarray, dt: float,
                  convention: Convention) -> tuple[list[np.ndarray], np.ndarray]:
    """The input weight of each stage (r, or w_in and r) and the threshold that make `convention`'s
    importer add the input as this package's layers do. snntorch: tau/dt each, so that r dt / tau is
    1 and the threshold stays; norse adds dt/tau of each stage's input: weights of 1 and the
    threshold scaled by every dt/tau = 1 - decay (the same spikes)."""
    if convention == "snntorch":
        return [tau / dt for tau in taus], limit
    threshold = limit
    for decay in decays:
        threshold = threshold * (1 - decay)
    return [np.ones_like(tau) for tau in taus], threshold


def lif_node(name: str, beta: Tensor, threshold: Tensor, size: int, dt: float, convention: Convention) -> nir.NIRNode:
    decay = per_neuron(beta.clamp(0, 1), size).astype(np.float64)
    limit = per_neuron(threshold, size).astype(np.float64)
    zeros = np.zeros(size, np.float32)
    if np.any(decay == 1):
        if not np.all(decay == 1):
            raise NIRExportError(f"layer {name!r}: some neurons do not leak (beta 1, tau infinite) and others do; a "
                                 "NIR LIF node needs a finite tau for each, an IF node none: clamp beta below 1 first")
        return nir.IF(r=np.ones(size, np.float32), v_threshold=limit.astype(np.float32), v_reset=zeros)
    tau = time_constant(decay, dt)
    (r,), written_threshold = input_weights([tau], [decay], limit, dt, convention)
    return nir.LIF(tau=tau.astype(np.float32), r=r.astype(np.float32), v_leak=zeros,
                   v_threshold=written_threshold.astype(np.float32), v_reset=zeros)


def linear_node(layer: nn.Linear) -> nir.NIRNode:
    weight = layer.weight.detach().to(torch.float32, copy=True).numpy()
    if layer.bias is None:
        return nir.Linear(weight=weight)
    return nir.Affine(weight=weight, bias=layer.bias.detach().to(torch.float32, copy=True).numpy())


def layer_node(name: str, layer: nn.Module, previous: int | None, dt: float, convention: Convention) -> tuple[
        nir.NIRNode, int | None]:
    """The node of one layer, and the number of features it gives."""
    if isinstance(layer, FirstOutput):
        layer = layer.layer
    if isinstance(layer, nn.Linear):
        return linear_node(layer), layer.out_features
    if isinstance(layer, (RLeaky, Synaptic)):
        kind = type(layer).__name__
        instead = "RecurrentLIF(beta, features, threshold)" if kind == "RLeaky" else "CurrentLIF(alpha, beta, threshold)"
        raise NIRExportError(
            f"layer {name!r} is a {kind}, whose reset (snntorch's {kind}, reset_delay=True) zeroes the membrane "
            "after the next step's input is added; NIR's neurons reset before it, so the graph would run another "
            f"network: use quorvel_nn.nir.{instead}, the NIR neuron as a layer")
    if isinstance(layer, RecurrentLIF):
        size = layer.recurrent.in_features
        return nir.NIRGraph(nodes={
            "input": nir.Input(input_type=np.array([size])),
            "lif": lif_node(name, layer.neurons.beta, layer.neurons.threshold, size, dt, convention),
            "w_rec": linear_node(layer.recurrent),
            "output": nir.Output(output_type=np.array([size])),
        }, edges=[("input", "lif"), ("lif", "w_rec"), ("w_rec", "lif"), ("lif", "output")]), size
    if isinstance(layer, Leaky):
        require_zero_reset(name, layer)
        size = features_of(name, layer, previous)
        return lif_node(name, layer.beta, layer.threshold, size, dt, convention), size
    if isinstance(layer, CurrentLIF):
        leaky = layer.membrane
        size = features_of(name, leaky, previous)
        alpha = per_neuron(layer.alpha.clamp(0, 1), size).astype(np.float64)
        beta = per_neuron(leaky.beta.clamp(0, 1), size).astype(np.float64)
        limit = per_neuron(leaky.threshold, size).astype(np.float64)
        tau_syn, tau_mem = time_constant(alpha, dt), time_constant(beta, dt)
        zeros = np.zeros(size, np.float32)
        (w_in, r), threshold = input_weights([tau_syn, tau_mem], [alpha, beta], limit, dt, convention)
        return nir.CubaLIF(tau_syn=tau_syn.astype(np.float32), tau_mem=tau_mem.astype(np.float32),
                           r=r.astype(np.float32), v_leak=zeros, v_threshold=threshold.astype(np.float32),
                           v_reset=zeros, w_in=w_in.astype(np.float32)), size
    if isinstance(layer, nn.Flatten):
        # NIR counts the dimensions of one sample, torch's Flatten those of the batch.
        return nir.Flatten(input_type={"input": np.array([])}, start_dim=layer.start_dim - 1,
                           end_dim=layer.end_dim - 1 if layer.end_dim > 0 else layer.end_dim), None
    raise NIRExportError(f"layer {name!r} is a {type(layer).__name__}, which to_nir cannot write (it writes "
                         "nn.Linear and SpikeLinear, Leaky, CurrentLIF, RecurrentLIF, nn.Flatten)")


def to_nir(module: nn.Module, dt: float | None = None, *, convention: Convention = "snntorch",
           input_features: int | None = None) -> nir.NIRGraph:
    """The NIR graph of `module`: an `nn.Sequential` of this package's layers (or a single layer), the
    neurons written as the `convention`'s importer reads them back at `dt` (None: its own; see
    `quorvel_nn.nir`). Leaky layers must reset to zero (NIR's reset); Synaptic and RLeaky, whose
    reset drops the next step's input, are refused for CurrentLIF and RecurrentLIF, and a
    RecurrentLIF becomes snntorch's loop of a LIF node and its weights. `input_features` sizes the
    Input node where the first layer does not tell it (a neuron layer with scalar parameters)."""
    step = time_step(convention, dt)
    layers: Sequence[tuple[str, nn.Module]]
    if isinstance(module, NIRNetwork):
        raise NIRExportError("an imported NIRNetwork is its graph already: export the graph you imported")
    layers = list(module.named_children()) if isinstance(module, nn.Sequential) else [("0", module)]
    if not layers:
        raise NIRExportError("the module has no layers to write")
    nodes: dict[str, nir.NIRNode] = {}
    edges: list[tuple[str, str]] = []
    features = input_features
    first = layers[0][1]
    if isinstance(first, nn.Linear):
        features = first.in_features
    previous_name, size = "input", features
    for name, layer in layers:
        node, out = layer_node(name, layer, size, step, convention)
        nodes[name] = node
        edges.append((previous_name, name))
        previous_name, size = name, out if out is not None else size
    if features is None:
        raise NIRExportError("the network's input size cannot be told from its first layer: pass input_features")
    nodes["input"] = nir.Input(input_type=np.array([features]))
    nodes["output"] = nir.Output(output_type=np.array([size if size is not None else features]))
    edges.append((previous_name, "output"))
    return nir.NIRGraph(nodes=nodes, edges=edges)


__all__ = ["NIRExportError", "to_nir"]
