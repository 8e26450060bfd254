"""The module `from_nir` returns: a graph's nodes as torch modules, run in an order where every node
comes after its sources, each over the whole time-major sequence at once."""

from __future__ import annotations

from collections.abc import Mapping, Sequence

from torch import Tensor, nn


class NIRNetwork(nn.Module):
    """An imported NIR graph over time-major inputs: `forward(x)` takes `[T, B, ...]` (the graph's
    input shape after T and B) and returns `[T, B, ...]` of its output node; a graph of several
    inputs or outputs takes and returns dicts keyed by node name. Each node's module is in
    `nodes` under the node's name (a nested graph's nodes as 'outer_inner': torch's module names
    cannot hold the '.' of NIR's); a node fed by several edges gets their sum."""

    def __init__(self, nodes: Mapping[str, nn.Module], order: Sequence[str], sources: Mapping[str, Sequence[str]],
                 inputs: Sequence[str], outputs: Sequence[str]) -> None:
        super().__init__()
        self.nodes = nn.ModuleDict({module_name(name): module for name, module in nodes.items()})
        self.order = list(order)
        self.sources = {name: list(feeding) for name, feeding in sources.items()}
        self.inputs, self.outputs = list(inputs), list(outputs)

    def forward(self, x: Tensor | Mapping[str, Tensor]) -> Tensor | dict[str, Tensor]:
        if isinstance(x, Tensor):
            if len(self.inputs) != 1:
                raise ValueError(f"this graph has inputs {self.inputs}: pass a dict of their tensors")
            given = {self.inputs[0]: x}
        else:
            given = dict(x)
            missing = [name for name in self.inputs if name not in given]
            if missing:
                raise ValueError(f"no tensor for the graph's inputs {missing}")
        values: dict[str, Tensor] = {}
        for name in self.order:
            if name in self.inputs:
                values[name] = given[name]
                continue
            feeding = [values[source] for source in self.sources[name]]
            total = feeding[0]
            for other in feeding[1:]:
                total = total + other
            values[name] = total if name in self.outputs else self.nodes[module_name(name)](total)
        if len(self.outputs) == 1 and isinstance(x, Tensor):
            return values[self.outputs[0]]
        return {name: values[name] for name in self.outputs}


def module_name(node_name: str) -> str:
    return node_name.replace(".", "_")
