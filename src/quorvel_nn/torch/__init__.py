"""The torch layers of `quorvel_nn`: neurons as snntorch (`Leaky`, `Synaptic`, `RLeaky`),
spikingjelly (`LIFNode`, `IFNode`, `ParametricLIFNode`) and norse (`CubaLIF`, `CubaLI`, `LSNN` and
their cells) compute them, bit for bit, on time-major sequences `[T, B, *shape]` or one step at a
time; `ForEachStep`, a one-step module (a `Conv2d`, a pooling) over every step at once; `reset`,
snntorch's `utils.reset` for the layers here; `SpikeLinear`, exact sums of the weights that spikes
select; `LeakyIntegrateAndFire`, one scan per sequence; the scan itself as an autograd function on
CPU float32 tensors, and surrogate spike functions.

The scan's shapes:

    gate:    broadcastable to (B, T, D): (D,) per neuron, (B, 1, D), or (B, T, D)
    inputs:  (B, T, D); a time-major [T, B, D] tensor goes in as x.transpose(0, 1), read in place
    initial: broadcastable to (B, D)

`quorvel.fast_associative_scan` itself takes NumPy arrays and knows nothing of autograd:
tensors that require grad go through `scan` here.
"""

from quorvel_nn.torch._lsnn import LSNN, LSNNCell
from quorvel_nn.torch._autograd import ScanFunction, scan
from quorvel_nn.torch._cuba import CubaLI, CubaLICell, CubaLIF, CubaLIFCell
from quorvel_nn.torch._for_each_step import ForEachStep
from quorvel_nn.torch._kept_states import reset
from quorvel_nn.torch._leaky import Leaky
from quorvel_nn.torch._lif_node import IFNode, LIFNode
from quorvel_nn.torch._neurons import LeakyIntegrateAndFire
from quorvel_nn.torch._parametric_lif_node import ParametricLIFNode
from quorvel_nn.torch._recurrent import RLeaky
from quorvel_nn.torch._spike_linear import SpikeLinear
from quorvel_nn.torch._synaptic import Synaptic
from quorvel_nn.torch._surrogate import atan, fast_sigmoid, sigmoid, spike

__all__ = ["CubaLI", "CubaLICell", "CubaLIF", "CubaLIFCell", "ForEachStep", "IFNode", "LIFNode", "LSNN",
           "LSNNCell", "Leaky", "LeakyIntegrateAndFire", "ParametricLIFNode", "RLeaky", "ScanFunction", "SpikeLinear",
           "Synaptic", "atan", "fast_sigmoid", "reset", "scan", "sigmoid", "spike"]
