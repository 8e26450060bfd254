"""The constants of the layers that reproduce norse's neurons: its parameters (numbers or (D,) tensors)
as float32 buffers of the layer (norse's are not parameters either), its dt, and the rates its Euler
steps form from them."""

from __future__ import annotations

import torch
from torch import Tensor, nn

from quorvel_nn.numpy_neurons import time_step

__all__ = ["register_constants", "time_step"]


def register_constants(module: nn.Module, constants: dict[str, float | Tensor]) -> None:
    """Each constant as a float32 buffer of `module`, checked: a number or a tensor that broadcasts
    against a step ((D,) per neuron, (C, 1, 1) per channel), finite, and
    an inverse time constant (`tau_*_inv`) not negative."""
    for name, value in constants.items():
        tensor = torch.as_tensor(value, dtype=torch.float32).detach().clone()
        inverse_time = name.startswith("tau")
        if not bool(torch.isfinite(tensor).all()) or (inverse_time and not bool((tensor >= 0).all())):
            raise ValueError(f"{name} must be finite{' and not negative' if inverse_time else ''}, got {value!r}")
        module.register_buffer(name, tensor)
