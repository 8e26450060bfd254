"""Training spiking networks through `quorvel.fast_associative_scan`: the scan made differentiable.

The NumPy layer (this package, no torch needed):

- `scan(gate, inputs, initial, reverse=False)`: the forward scan, with the gate
  broadcast to `(B, T, D)` and the initial state to `(B, D)`;
- `scan_backward(gate, inputs, initial, states, grad_states, reverse=False)`: its
  exact gradients, a `ScanGradients` of dL/dgate, dL/dinputs and dL/dinitial, each
  shaped like its argument;
- `lif(currents, decay, threshold=1.0, initial=0.0, reset="subtract")`: leaky integrate-and-fire
  neurons with a reset after each spike (subtract, to zero or none), in snntorch's `Leaky` order,
  giving `LifStates(membranes, spikes)`; `lif_backward(states, decay, threshold, initial, reset,
  grad_membranes=..., grad_excess=...)` its gradients with the reset held constant;
- the other neurons, each a forward function and its backward (`quorvel_nn.numpy_neurons`):
  `synaptic` (snntorch's Synaptic), `cuba_lif` and `cuba_li` (norse's LIF and LI), `lsnn` (norse's
  LSNN), `lif_node` (spikingjelly's LIFNode, and IFNode with tau=None), `rleaky` (snntorch's RLeaky),
  and `<name>_backward` for each.

Results of 64 KiB and more come from memory the package keeps for reuse once their arrays die, so
that a training loop's steps do not fault in fresh pages (at most 2 GiB, or a quarter of the
machine's memory: `result_memory()` gives (held, limit), `set_result_memory_limit(bytes)` changes
the limit, `release_result_memory()` frees what is held).

The torch layer is `quorvel_nn.torch` (`pip install "quorvel[torch]"`): an autograd function and
`scan` on CPU float32 tensors, surrogate spike functions, `SpikeLinear` (exact sums of the weights
that spikes select), and the neuron layers, each bit for bit its library's: snntorch's `Leaky`,
`Synaptic` and `RLeaky`; spikingjelly's `LIFNode`, `IFNode` and `ParametricLIFNode`; norse's
`CubaLIF`, `CubaLI` and `LSNN` (with their cells); and `LeakyIntegrateAndFire`, one scan per sequence.
NIR import and export: `quorvel_nn.nir`.
"""

from quorvel_nn._native import release_result_memory, result_memory, set_result_memory_limit
from quorvel_nn.numpy_lif import LifGradients, LifStates, lif, lif_backward
from quorvel_nn.numpy_neurons import (
    CubaLifStates, CubaLiStates, CurrentBasedGradients, LifNodeGradients, LifNodeStates, LsnnGradients, LsnnStates,
    RLeakyGradients, RLeakyStates, SynapticGradients, SynapticStates, cuba_li, cuba_li_backward, cuba_lif,
    cuba_lif_backward, lif_node, lif_node_backward, lsnn, lsnn_backward, rleaky, rleaky_backward, synaptic,
    synaptic_backward,
)
from quorvel_nn.numpy_scan import ScanGradients, scan, scan_backward

__all__ = ["CubaLiStates", "CubaLifStates", "CurrentBasedGradients", "LifGradients", "LifNodeGradients",
           "LifNodeStates", "LifStates", "LsnnGradients", "LsnnStates", "RLeakyGradients", "RLeakyStates",
           "ScanGradients", "SynapticGradients", "SynapticStates", "cuba_li", "cuba_li_backward", "cuba_lif",
           "cuba_lif_backward", "lif", "lif_backward", "lif_node", "lif_node_backward", "lsnn", "lsnn_backward",
           "release_result_memory", "result_memory", "rleaky", "rleaky_backward", "scan", "scan_backward",
           "set_result_memory_limit", "synaptic", "synaptic_backward"]
