"""Training spiking networks through `quorvel.fast_associative_scan`: the scan made differentiable.

The NumPy layer (this package, no torch needed):

- `scan(gate, inputs, initial, reverse=False)`: the forward scan, with the gate
  broadcast to `(B, T, D)` and the initial state to `(B, D)`;
- `scan_backward(gate, inputs, initial, states, grad_states, reverse=False)`: its
  exact gradients, a `ScanGradients` of dL/dgate, dL/dinputs and dL/dinitial, each
  shaped like its argument.

The torch layer is `quorvel_nn.torch` (`pip install "quorvel[torch]"`): an
autograd function and `scan` on CPU float32 tensors, surrogate spike functions,
and a leaky integrate-and-fire layer.
"""

from quorvel_nn.numpy_scan import ScanGradients, scan, scan_backward

__all__ = ["ScanGradients", "scan", "scan_backward"]
