"""Leaky integrate-and-fire neurons without reset, one scan for all steps."""

from __future__ import annotations

import math

import torch
from torch import Tensor, nn

from quorvel_nn.torch._autograd import scan
from quorvel_nn.torch._layer_inputs import read_call, states_rule
from quorvel_nn.surrogates import SurrogateName, surrogate_parameter
from quorvel_nn.torch._surrogate import spike

__all__ = ["LeakyIntegrateAndFire"]


class LeakyIntegrateAndFire(nn.Module):
    """Leaky integrate-and-fire neurons without reset, on time-major `[T, B, *rows, D]` currents or one step.

    v[t] = beta * v[t-1] + (1 - beta) * x[t] for each neuron, one scan for all steps; a
    spike wherever v[t] > threshold, with the surrogate gradient `surrogate`
    (`quorvel_nn.surrogates`; "atan" and "sigmoid" take `alpha`, "fast_sigmoid" `slope`).
    This layer's own default is the fast sigmoid of slope 5.0, gentler than snntorch's 25, as
    it has been since it was written; the other surrogates default to their libraries' values. With no reset after a spike the membrane stays a linear recurrence, which is
    what lets one scan compute it. The decay beta is learned per neuron through a sigmoid,
    so it starts at `beta`, strictly between 0 and 1, and stays there.
    (snntorch's `Leaky(beta, reset_mechanism="none")`, mem = beta * mem + x, is this
    layer fed with x / (1 - beta).)
    """

    def __init__(self, features: int, beta: float = 0.9, threshold: float = 1.0, slope: float | None = None,
                 surrogate: SurrogateName = "fast_sigmoid", alpha: float | None = None) -> None:
        """`features` neurons whose learned decay starts at `beta`, spikes above `threshold`, the
        surrogate gradient `surrogate` of `slope` or `alpha`. The model: help(LeakyIntegrateAndFire)."""
        super().__init__()
        if surrogate == "fast_sigmoid" and slope is None:
            slope = 5.0
        self.surrogate = surrogate
        self.surrogate_parameter = surrogate_parameter(surrogate, alpha, slope)
        if isinstance(features, bool) or not isinstance(features, int) or features < 1:
            raise ValueError(f"features must be a positive int, got {features!r}")
        beta = float(beta)
        if not 0.0 < beta < 1.0:
            raise ValueError(
                f"beta must lie strictly between 0 and 1, got {beta!r}: the decay is learned through a sigmoid, "
                "which reaches neither end (for a decay of 1, a pure integrator, pass beta=1 - 2**-24)"
            )
        self.features = features
        self.decay_logit = nn.Parameter(torch.full((features,), math.log(beta / (1.0 - beta))))
        self.threshold = float(threshold)

    @states_rule
    def forward(self, current: Tensor, initial: Tensor | float | None = None) -> tuple[Tensor, Tensor]:
        """Spikes and membranes, each shaped as `current`, from currents `[T, B, *rows, D]` (a whole
        sequence) or `[B, *rows, D]` (one step, as snntorch's `spk, mem = lif(cur, mem)`) and the
        initial membranes (zeros when not given); D, the last axis, is `features`."""
        call = read_call(current, (("initial", initial, 0.0),), {}, neurons_last=True)
        if call.current.shape[2] != self.features:
            raise ValueError(f"current must have {self.features} neurons on its last axis ([T, B, ..., "
                             f"{self.features}] or [B, ..., {self.features}]), got shape {tuple(current.shape)}")
        (start,) = call.starts
        membrane = scan(torch.sigmoid(self.decay_logit), call.current.transpose(0, 1), start).transpose(0, 1)
        spikes = spike(membrane - self.threshold, self.surrogate, self.surrogate_parameter)
        return call.result(spikes), call.result(membrane)
