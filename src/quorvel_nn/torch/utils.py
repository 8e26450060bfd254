"""snntorch's `utils` for the layers here, so that `from snntorch import utils` ports by its import:
`utils.reset(net)` clears the kept states of every layer of `net`."""

from quorvel_nn.torch._kept_states import reset

__all__ = ["reset"]
