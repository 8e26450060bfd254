"""Networks in and out through NIR, the Neuromorphic Intermediate Representation (the `nir`
package): `from_nir` runs a graph that snntorch, norse or another tool wrote with this package's
layers, `to_nir` writes a network of them as a graph that those tools read.

A graph holds continuous-time neurons and no time step; how they become steps is a convention
(`quorvel_nn.nir._conventions`): "snntorch" (dt = 1e-4, the default) or "norse" (dt = 1e-3). A
graph exported with one dt and imported with another runs a different network.
"""

from quorvel_nn.nir._conventions import DEFAULT_DT, Convention
from quorvel_nn.nir._export import NIRExportError, to_nir
from quorvel_nn.nir._import import NIRImportError, from_nir
from quorvel_nn.nir._layers import CurrentLIF, RecurrentLIF
from quorvel_nn.nir._network import NIRNetwork

__all__ = ["DEFAULT_DT", "Convention", "CurrentLIF", "NIRExportError", "NIRImportError", "NIRNetwork", "RecurrentLIF",
           "from_nir", "to_nir"]
