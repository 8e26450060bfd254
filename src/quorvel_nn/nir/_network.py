"""The module `from_nir` returns: a graph's nodes as torch modules, run in an order where every node
comes after its sources, each over the whole time-major sequence at once."""

from __future__ import annotations

from collections.abc import Mapping, Sequence

from torch import Tensor, nn

NodePath = tuple[str, ...]  # a node's name after the names of the graphs it is nested in


class NIRNetwork(nn.Module):
    """An imported NIR graph over time-major inputs: `forward(x)` takes `[T, B, ...]` (the graph's
    input shape after T and B) and returns `[T, B, ...]` of its output node; a graph of several
    inputs or outputs takes and returns dicts keyed by node name. Each node's module is in
    `nodes` under its name (`module_name`: a nested graph's nodes as 'outer/inner', and '.', '/'
    and '%' within a name written %2E, %2F and %25, since torch's module names cannot hold a '.', and
    '%' before a name ModuleDict itself has, such as 'keys': two nodes never share a module); a node fed by several edges gets their sum."""

    def __init__(self, nodes: Mapping[NodePath, nn.Module], order: Sequence[NodePath],
                 sources: Mapping[NodePath, Sequence[NodePath]], inputs: Sequence[NodePath],
                 outputs: Sequence[NodePath]) -> None:
        super().__init__()
        self.nodes = nn.ModuleDict({module_name(path): module for path, module in nodes.items()})
        self.order = [module_name(path) for path in order]
        self.sources = {module_name(path): [module_name(s) for s in feeding] for path, feeding in sources.items()}
        # The graph's own Input and Output nodes, by their names in the graph (a nested graph's are inlined).
        self.input_names = {path[0]: module_name(path) for path in inputs}
        self.output_names = {path[0]: module_name(path) for path in outputs}
        self.inputs, self.outputs = list(self.input_names), list(self.output_names)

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
        values = {key: given[name] for name, key in self.input_names.items()}
        for key in self.order:
            if key in values:
                continue
            feeding = [values[source] for source in self.sources[key]]
            total = feeding[0]
            for other in feeding[1:]:
                total = total + other
            values[key] = total if key not in self.nodes else self.nodes[key](total)
        if len(self.outputs) == 1 and isinstance(x, Tensor):
            return values[self.output_names[self.outputs[0]]]
        return {name: values[key] for name, key in self.output_names.items()}


def module_name(path: NodePath) -> str:
    """The one name of a node's module, told apart from every other node's: its path joined by
    '/', each part with '%', '.' and '/' escaped."""
    name = "/".join(part.replace("%", "%25").replace(".", "%2E").replace("/", "%2F") for part in path)
    # A name ModuleDict has as an attribute (keys, update, ...) is marked by a '%' no escape begins with.
    return "%" + name if hasattr(nn.ModuleDict, name) else name
