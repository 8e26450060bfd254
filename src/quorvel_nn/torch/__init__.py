"""The torch layer of `quorvel_nn`: the scan as an autograd function on CPU float32 tensors,
surrogate spike functions, and a leaky integrate-and-fire layer on time-major `[T, B, D]` currents.

    gate:    broadcastable to (B, T, D): (D,) per neuron, (B, 1, D), or (B, T, D)
    inputs:  (B, T, D); a time-major [T, B, D] tensor goes in as x.transpose(0, 1), read in place
    initial: broadcastable to (B, D)

`quorvel.fast_associative_scan` itself takes NumPy arrays and knows nothing of autograd:
tensors that require grad go through `scan` here.
"""

from quorvel_nn.torch._adaptive import LSNN
from quorvel_nn.torch._autograd import ScanFunction, scan
from quorvel_nn.torch._current_based import CubaLI, CubaLIF
from quorvel_nn.torch._leaky import Leaky
from quorvel_nn.torch._lif_node import IFNode, LIFNode
from quorvel_nn.torch._neurons import LeakyIntegrateAndFire
from quorvel_nn.torch._recurrent import RLeaky
from quorvel_nn.torch._spike_linear import SpikeLinear
from quorvel_nn.torch._synaptic import Synaptic
from quorvel_nn.torch._surrogate import atan, fast_sigmoid, sigmoid, spike

__all__ = ["CubaLI", "CubaLIF", "IFNode", "LIFNode", "LSNN", "Leaky", "LeakyIntegrateAndFire", "RLeaky", "ScanFunction", "SpikeLinear", "Synaptic", "atan", "fast_sigmoid", "scan",
           "sigmoid", "spike"]
