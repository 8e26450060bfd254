"""The torch modules an imported graph is made of, beside the package's neuron layers: NIR's
per-step operations over `[T, B, ...]`, its input weights, and the integrators and the
current-based LIF with NIR's reset."""

from __future__ import annotations

import numpy as np
import torch
from torch import Tensor, nn

from quorvel_nn.torch._leaky import Leaky


class PerStep(nn.Module):
    """A module of one time step (a convolution, a pooling, a flatten) over `[T, B, ...]`: the steps
    and the batch folded into one batch of T*B, so that it runs once."""

    def __init__(self, module: nn.Module) -> None:
        super().__init__()
        self.module = module

    def forward(self, x: Tensor) -> Tensor:
        steps, batch = x.shape[:2]
        out: Tensor = self.module(x.reshape(steps * batch, *x.shape[2:]))
        return out.reshape(steps, batch, *out.shape[1:])


class FirstOutput(nn.Module):
    """A layer that returns (output, state...), reduced to its output: spikes, or an integrator's
    membranes."""

    def __init__(self, layer: nn.Module) -> None:
        super().__init__()
        self.layer = layer

    def forward(self, x: Tensor) -> Tensor:
        return self.layer(x)[0]  # type: ignore[no-any-return]


class Scaled(nn.Module):
    """x * scale (one factor per neuron), then the layer: the input weights NIR puts inside a
    neuron (r, w_in) where the layer has none."""

    def __init__(self, scale: Tensor, layer: nn.Module) -> None:
        super().__init__()
        self.scale: Tensor
        self.register_buffer("scale", scale)
        self.layer = layer

    def forward(self, x: Tensor) -> Tensor:
        return self.layer(x * self.scale)  # type: ignore[no-any-return]


# Thresholds that no float32 value exceeds: a Leaky that never fires, its membranes a plain leaky
# sum m[t] = decay m[t-1] + x[t] (snntorch's order of operations).
NEVER = float(np.finfo(np.float32).max)


class LeakyIntegrator(nn.Module):
    """v[t] = decay v[t-1] + scale x[t] per neuron, from 0 (a Leaky that never fires); its output the
    membranes."""

    def __init__(self, decay_per_step: Tensor, scale: Tensor | None = None) -> None:
        super().__init__()
        self.integrator = Leaky(beta=decay_per_step, threshold=NEVER, reset="none")
        self.scale: Tensor | None
        self.register_buffer("scale", scale)

    def forward(self, x: Tensor) -> Tensor:
        return self.integrator(x if self.scale is None else x * self.scale)[1]  # type: ignore[no-any-return]


class Scale(nn.Module):
    """NIR's Scale: x times one factor per feature."""

    def __init__(self, scale: Tensor) -> None:
        super().__init__()
        self.scale: Tensor
        self.register_buffer("scale", scale)

    def forward(self, x: Tensor) -> Tensor:
        return x * self.scale


class SumPool2d(nn.Module):
    def __init__(self, kernel: tuple[int, ...], stride: tuple[int, ...], padding: tuple[int, ...]) -> None:
        super().__init__()
        self.kernel, self.stride, self.padding = kernel, stride, padding

    def forward(self, x: Tensor) -> Tensor:
        count = float(np.prod(self.kernel))
        return nn.functional.avg_pool2d(x, self.kernel, self.stride, self.padding, divisor_override=int(count))


class CurrentLIF(nn.Module):
    """NIR's CubaLIF as a step: the current i[t] = alpha i[t-1] + x[t], the membrane
    v[t] = beta v[t-1] + i[t], a spike where v - threshold > 0, and then v = 0 before the next step
    (`Leaky(reset="zero")`, whose output membrane is the one before the reset). It is snntorch's
    `Synaptic(reset_mechanism="zero", reset_delay=False)`, as snntorch's NIR importer builds it,
    bit for bit in its spikes. (`Synaptic(reset="zero")`, snntorch's default reset_delay=True,
    zeroes the membrane after the next step's current is added, losing it: not NIR's reset.)
    Returns (spikes, membranes) as the neuron layers do."""

    def __init__(self, alpha: float | Tensor, beta: float | Tensor, threshold: float | Tensor = 1.0) -> None:
        super().__init__()
        self.current = LeakyIntegrator(torch.as_tensor(alpha, dtype=torch.float32))
        self.membrane = Leaky(beta=beta, threshold=threshold, reset="zero")

    @property
    def alpha(self) -> Tensor:
        return self.current.integrator.beta

    def forward(self, x: Tensor) -> tuple[Tensor, Tensor]:
        return self.membrane(self.current(x))  # type: ignore[no-any-return]


class RecurrentLIF(nn.Module):
    """NIR's recurrent LIF layer (a LIF node and the weights of a loop from its spikes back to its
    input) as snntorch's NIR importer runs it: at each step the input plus `recurrent` of the
    previous step's spikes (nothing at the first step), into `Leaky(reset="zero")` (NIR's reset,
    snntorch's `Leaky(reset_mechanism="zero", reset_delay=False)`). A step at a time, the loop
    being what it is. (`quorvel_nn.torch.RLeaky(reset="zero")` is snntorch's RLeaky, which
    zeroes the membrane after the next step's input is added: not NIR's reset.) Returns (spikes,
    membranes)."""

    def __init__(self, beta: float | Tensor, features: int, threshold: float | Tensor = 1.0, bias: bool = True) -> None:
        super().__init__()
        self.neurons = Leaky(beta=beta, threshold=threshold, reset="zero")
        self.recurrent = nn.Linear(features, features, bias=bias)

    def forward(self, x: Tensor) -> tuple[Tensor, Tensor]:
        spikes: list[Tensor] = []
        membranes: list[Tensor] = []
        membrane: Tensor | None = None
        for t in range(x.shape[0]):
            current = x[t] if t == 0 else x[t] + self.recurrent(spikes[-1])
            spike, membrane = self.neurons(current, membrane)
            spikes.append(spike)
            membranes.append(membrane)
        return torch.stack(spikes), torch.stack(membranes)
