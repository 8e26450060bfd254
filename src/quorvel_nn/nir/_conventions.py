"""How a continuous-time NIR neuron becomes a discrete step, and back: one home for each library's
choice of dt and of the formulas.

A NIR graph carries no time step. Its LIF is tau dv/dt = (v_leak - v) + r I, a spike where
v > v_threshold, then v = v_reset; its CubaLIF adds tau_syn dI/dt = -I + w_in S. Each library
discretises them its own way, and a graph runs as it did there only under that library's rule and dt:

    snntorch   dt = 1e-4; beta = 1 - dt/tau, the input added as it comes, and the threshold divided
               by r dt / tau (1 for the graphs snntorch writes, where r = tau/dt); CubaLIF:
               alpha = 1 - dt/tau_syn and the threshold divided by w_in dt / tau_syn (snntorch's
               `import_from_nir` / `export_to_nir`).
    norse      dt = 1e-3; v += dt/tau ((v_leak - v) + I), the forward Euler step of norse's "box"
               cells (`LIFBoxCell`, `LIBoxCell`), r left out (norse warns where it is not 1).

Both reset to v_reset (0 in every graph either writes). The default is snntorch's: it is the
exporter most graphs in circulation come from, and its steps are this package's Leaky (and
CurrentLIF, a leaky sum into Leaky), bit for bit.
"""

from __future__ import annotations

from typing import Literal

import numpy as np
from numpy.typing import NDArray

Convention = Literal["snntorch", "norse"]
CONVENTIONS: tuple[Convention, ...] = ("snntorch", "norse")
DEFAULT_DT: dict[Convention, float] = {"snntorch": 1e-4, "norse": 1e-3}

FloatArray = NDArray[np.floating]


def time_step(convention: Convention, dt: float | None) -> float:
    """`dt`, or the convention's own where it is None; refuses a convention it does not know and a dt
    that is not a positive finite number."""
    if convention not in CONVENTIONS:
        raise ValueError(f"convention must be one of {', '.join(map(repr, CONVENTIONS))}, got {convention!r}")
    step = DEFAULT_DT[convention] if dt is None else dt
    if isinstance(step, bool) or not isinstance(step, (int, float)) or not (np.isfinite(step) and step > 0):
        raise ValueError(f"dt must be a positive finite number of seconds, got {dt!r}")
    return float(step)


def decay(tau: FloatArray, dt: float) -> FloatArray:
    """The per-step decay 1 - dt/tau, computed as snntorch computes it (in tau's own precision)."""
    return np.asarray(1 - (dt / tau))


def time_constant(decay_per_step: FloatArray, dt: float) -> FloatArray:
    """The inverse of `decay`: tau = dt / (1 - beta), as snntorch's exporter writes it."""
    return np.asarray(dt / (1 - decay_per_step))
