"""What the layers that reproduce norse's neurons share (`NorseNeuron`): its parameters (numbers or
(D,) tensors) as float32 buffers of the layer (norse's are not parameters either), its dt, the
surrogate and its parameter, the threads."""

from __future__ import annotations

import torch
from torch import Tensor, nn

from quorvel_nn.numpy_neurons import time_step
from quorvel_nn.surrogates import SurrogateName, surrogate_value
from quorvel_nn.torch._native_views import threads_setting

__all__ = ["NorseNeuron", "register_constants"]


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


class NorseNeuron(nn.Module):
    """A norse-style layer's settings, checked: `constants` (`register_constants`), `dt`, the
    surrogate and its parameter (norse's name, `surrogate_parameter`), `threads` for the passes."""

    def __init__(self, constants: dict[str, float | Tensor], dt: float, surrogate: SurrogateName,
                 surrogate_parameter: float | None, threads: int | None) -> None:
        super().__init__()
        self.dt = time_step(dt)
        self.surrogate = surrogate
        self.surrogate_parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
        threads_setting(threads)
        self.threads = threads
        register_constants(self, constants)
