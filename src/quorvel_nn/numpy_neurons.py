"""The other neurons with a reset, for NumPy: each a forward function and its backward pass, as the
torch layers of the same name compute them (`quorvel_nn.torch`; the models, and the library each
reproduces, are in their docstrings and in the README's table of neurons).

- `synaptic` / `synaptic_backward`: snntorch's `Synaptic` (current-based, two states);
- `cuba_lif` / `cuba_lif_backward` and `cuba_li` / `cuba_li_backward`: norse's `LIF` and `LI`;
- `lsnn` / `lsnn_backward`: norse's `LSNN` (adaptive threshold, three states);
- `lif_node` / `lif_node_backward`: spikingjelly's `LIFNode`, and its `IFNode` with `tau=None`;
- `rleaky` / `rleaky_backward`: snntorch's `RLeaky` (all-to-all recurrent weights).

snntorch's `Leaky` (and, with decay 1, its integrate-and-fire) is `quorvel_nn.lif`. Every function
takes `(B, T, D)` float32 sequences (time-major `[T, B, D]` data as `x.transpose(1, 0, 2)`, read in
place) and gives results time-major in memory when the currents are; parameters are numbers or
`(D,)` arrays, states before the first step broadcast to `(B, D)`. A backward pass takes its
forward's result (`states`) and the same arguments, and the loss's gradients of any of the results
(each may be omitted); the spikes' gradient goes through a surrogate of `quorvel_nn.surrogates`,
the reset held constant. Each is one native pass on `threads` threads, the same bits on any count.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quorvel_nn import _native
from quorvel_nn.numpy_lif import _reset_mode, _values
from quorvel_nn.numpy_scan import (
    _as_float32, _broadcast, _check_spikes, _gradient, _is_time_major, _sequences, _sum_to_shape,
)
from quorvel_nn.surrogates import surrogate_value

FloatArray = NDArray[np.float32]

__all__ = ["CurrentBasedGradients", "CubaLiStates", "CubaLifStates", "LifNodeGradients", "LifNodeStates",
           "LsnnGradients", "LsnnStates", "RLeakyGradients", "RLeakyStates", "SynapticGradients", "SynapticStates",
           "cuba_li", "cuba_li_backward", "cuba_lif", "cuba_lif_backward", "lif_node", "lif_node_backward", "lsnn",
           "lsnn_backward", "rleaky", "rleaky_backward", "synaptic", "synaptic_backward"]

# norse's defaults (its LIFParameters, LSNNParameters and dt).
NORSE_DT = 1e-3
NORSE_TAU_SYN_INV = 200.0
NORSE_TAU_MEM_INV = 100.0
NORSE_TAU_ADAPT_INV = 1 / 800
NORSE_BETA = 1.8


def _start(value: ArrayLike, batch: int, features: int, name: str) -> FloatArray:
    return _broadcast(_values(value, name), (batch, features), name)


def _states(states: tuple[ArrayLike, ...], fields: tuple[str, ...]) -> list[FloatArray]:
    """A forward's result, checked: as many `(B, T, D)` arrays as it has, all of one shape."""
    if len(states) != len(fields):
        raise ValueError(f"states must be the forward's result, the arrays ({', '.join(fields)}), "
                         f"got {len(states)} arrays")
    arrays = [_sequences(a, f"states' {name}") for a, name in zip(states, fields)]
    for array, name in zip(arrays[1:], fields[1:]):
        if array.shape != arrays[0].shape:
            raise ValueError(f"states' {name} of shape {array.shape} do not match its {fields[0]} of shape "
                             f"{arrays[0].shape}")
    if "spikes" in fields:
        _check_spikes(arrays[fields.index("spikes")], "states' spikes", f"({', '.join(fields)})")
    return arrays


# ---- snntorch's Synaptic -------------------------------------------------------------------------

class SynapticStates(NamedTuple):
    """Synaptic currents, membranes (after the reset) and spikes (0.0 or 1.0), each `(B, T, D)`."""

    synaptic: FloatArray
    membranes: FloatArray
    spikes: FloatArray


class SynapticGradients(NamedTuple):
    """dL/dcurrents, dL/dinitial_synaptic, dL/dinitial_membrane, dL/dalpha, dL/dbeta, dL/dthreshold,
    each shaped like its argument."""

    currents: FloatArray
    initial_synaptic: FloatArray
    initial_membrane: FloatArray
    alpha: FloatArray
    beta: FloatArray
    threshold: FloatArray


def synaptic(currents: ArrayLike, alpha: ArrayLike, beta: ArrayLike, threshold: ArrayLike = 1.0,
             initial_synaptic: ArrayLike = 0.0, initial_membrane: ArrayLike = 0.0, reset: str = "subtract", *,
             threads: int = 1) -> SynapticStates:
    """snntorch's Synaptic: each step syn = alpha*syn + x, mem = beta*mem + syn, then the reset of
    the step before's spike (subtract, zero (the membrane only) or none), and a spike where mem >
    threshold; alpha and beta in [0, 1]."""
    mode = _reset_mode(reset)
    x = _sequences(currents, "currents")
    batch, _, features = x.shape
    result = _native.neuron_forward(
        "synaptic", x, [_start(initial_synaptic, batch, features, "initial_synaptic"),
                        _start(initial_membrane, batch, features, "initial_membrane")],
        {"alpha": _values(alpha, "alpha"), "beta": _values(beta, "beta"), "threshold": _values(threshold, "threshold"),
         "reset": mode}, _is_time_major(x), threads)
    return SynapticStates(*result)


def synaptic_backward(states: SynapticStates, alpha: ArrayLike, beta: ArrayLike, threshold: ArrayLike = 1.0,
                      initial_synaptic: ArrayLike = 0.0, initial_membrane: ArrayLike = 0.0, reset: str = "subtract",
                      *, grad_synaptic: ArrayLike | None = None, grad_membranes: ArrayLike | None = None,
                      grad_spikes: ArrayLike | None = None, surrogate: str = "atan",
                      surrogate_parameter: float | None = None, threads: int = 1) -> SynapticGradients:
    """Gradients through `synaptic(...)`, whose result is `states`."""
    mode = _reset_mode(reset)
    parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
    syn, mem, spikes = _states(states, SynapticStates._fields)
    batch, _, features = shape = mem.shape
    alpha_array, beta_array, threshold_array = (_values(value, name) for value, name in
                                                ((alpha, "alpha"), (beta, "beta"), (threshold, "threshold")))
    syn0, mem0 = (_values(value, name) for value, name in
                  ((initial_synaptic, "initial_synaptic"), (initial_membrane, "initial_membrane")))
    grads = _native.neuron_backward(
        "synaptic", [_gradient(grad_synaptic, shape, "grad_synaptic"), _gradient(grad_membranes, shape, "grad_membranes"),
                     _gradient(grad_spikes, shape, "grad_spikes")], [syn, mem, spikes],
        [_broadcast(syn0, (batch, features), "initial_synaptic"), _broadcast(mem0, (batch, features), "initial_membrane")],
        {"alpha": alpha_array, "beta": beta_array, "threshold": threshold_array, "reset": mode}, surrogate, parameter,
        _is_time_major(mem), threads)
    likes = [syn0.shape, mem0.shape, alpha_array.shape, beta_array.shape, threshold_array.shape]
    return SynapticGradients(grads[0], *(_sum_to_shape(g, like) for g, like in zip(grads[1:], likes)))


# ---- norse's LIF and LI ----------------------------------------------------------------------------

class CubaLifStates(NamedTuple):
    """Spikes, membranes (after the reset), synaptic currents and the membranes before the reset
    (what the backward pass reads), each `(B, T, D)`."""

    spikes: FloatArray
    membranes: FloatArray
    synaptic: FloatArray
    charged: FloatArray


class CubaLiStates(NamedTuple):
    """Membranes and synaptic currents, each `(B, T, D)`."""

    membranes: FloatArray
    synaptic: FloatArray


class CurrentBasedGradients(NamedTuple):
    """dL/dcurrents `(B, T, D)`, dL/dinitial_membrane and dL/dinitial_synaptic `(B, D)`."""

    currents: FloatArray
    initial_membrane: FloatArray
    initial_synaptic: FloatArray


def time_step(dt: float) -> float:
    """norse's dt, checked: a positive finite number (the torch layers take it the same way)."""
    step = float(dt)
    if not (step > 0 and math.isfinite(step)):
        raise ValueError(f"dt must be a positive finite number, got {dt!r}")
    return step


def _rates(dt: float, **inverse_times: ArrayLike) -> list[FloatArray]:
    """dt times each tau_*_inv (not negative), in float32, as norse forms its Euler rates."""
    step = np.float32(time_step(dt))
    rates = []
    for name, value in inverse_times.items():
        inverse = _values(value, name)
        if not bool(np.all(np.isfinite(inverse))) or bool(np.any(inverse < 0)):
            raise ValueError(f"{name} must be finite and not negative, got {value!r}")
        rates.append(np.multiply(step, inverse, dtype=np.float32))
    return rates


class _CubaConstants(NamedTuple):
    mem_rate: FloatArray  # dt*tau_mem_inv
    syn_rate: FloatArray  # -dt*tau_syn_inv
    v_leak: FloatArray
    v_th: FloatArray
    v_reset: FloatArray

    def parameters(self, fires: bool) -> dict[str, object]:
        """The native pass's arguments."""
        return {"fires": fires, **self._asdict()}


def _cuba_constants(dt: float, tau_syn_inv: ArrayLike, tau_mem_inv: ArrayLike, v_leak: ArrayLike,
                             v_th: ArrayLike, v_reset: ArrayLike) -> _CubaConstants:
    mem_rate, syn_rate = _rates(dt, tau_mem_inv=tau_mem_inv, tau_syn_inv=tau_syn_inv)
    return _CubaConstants(mem_rate, np.negative(syn_rate), _values(v_leak, "v_leak"), _values(v_th, "v_th"),
                                  _values(v_reset, "v_reset"))


def _cuba_forward(currents: ArrayLike, c: _CubaConstants, initial_membrane: ArrayLike | None,
                           initial_synaptic: ArrayLike, fires: bool, threads: int) -> tuple[FloatArray, ...]:
    x = _sequences(currents, "currents")
    batch, _, features = x.shape
    start_v = _start(c.v_leak if initial_membrane is None else initial_membrane, batch, features, "initial_membrane")
    start_i = _start(initial_synaptic, batch, features, "initial_synaptic")
    return _native.neuron_forward("cuba", x, [start_v, start_i], c.parameters(fires), _is_time_major(x),
                                  threads)


def cuba_lif(currents: ArrayLike, *, dt: float = NORSE_DT, tau_syn_inv: ArrayLike = NORSE_TAU_SYN_INV,
             tau_mem_inv: ArrayLike = NORSE_TAU_MEM_INV, v_leak: ArrayLike = 0.0, v_th: ArrayLike = 1.0,
             v_reset: ArrayLike = 0.0, initial_membrane: ArrayLike | None = None, initial_synaptic: ArrayLike = 0.0,
             threads: int = 1) -> CubaLifStates:
    """norse's LIF (NIR's CubaLIF) in its Euler order: j = i + x; u = v + dt*tau_mem_inv*((v_leak -
    v) + j); i = j - dt*tau_syn_inv*j; a spike where u > v_th; v = (1 - z)*u + z*v_reset. The
    membranes start at v_leak unless given. norse's defaults."""
    constants = _cuba_constants(dt, tau_syn_inv, tau_mem_inv, v_leak, v_th, v_reset)
    charged, spikes, membranes, syn = _cuba_forward(currents, constants, initial_membrane,
                                                             initial_synaptic, True, threads)
    return CubaLifStates(spikes, membranes, syn, charged)


def cuba_lif_backward(states: CubaLifStates, *, dt: float = NORSE_DT, tau_syn_inv: ArrayLike = NORSE_TAU_SYN_INV,
                      tau_mem_inv: ArrayLike = NORSE_TAU_MEM_INV, v_leak: ArrayLike = 0.0, v_th: ArrayLike = 1.0,
                      v_reset: ArrayLike = 0.0, grad_spikes: ArrayLike | None = None,
                      grad_membranes: ArrayLike | None = None, grad_synaptic: ArrayLike | None = None,
                      surrogate: str = "fast_sigmoid", surrogate_parameter: float | None = 1.0,
                      threads: int = 1) -> CurrentBasedGradients:
    """Gradients through `cuba_lif(...)`, whose result is `states`: by default norse's SuperSpike
    surrogate (fast_sigmoid of slope 1)."""
    parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
    spikes, membranes, _, charged = _states(states, CubaLifStates._fields)
    shape = membranes.shape
    c = _cuba_constants(dt, tau_syn_inv, tau_mem_inv, v_leak, v_th, v_reset)
    grads = _native.neuron_backward(
        "cuba", [None, _gradient(grad_spikes, shape, "grad_spikes"),
                          _gradient(grad_membranes, shape, "grad_membranes"),
                          _gradient(grad_synaptic, shape, "grad_synaptic")], [charged, spikes, None, None], [],
        c.parameters(True), surrogate, parameter, _is_time_major(membranes), threads)
    return CurrentBasedGradients(*grads)


def cuba_li(currents: ArrayLike, *, dt: float = NORSE_DT, tau_syn_inv: ArrayLike = NORSE_TAU_SYN_INV,
            tau_mem_inv: ArrayLike = NORSE_TAU_MEM_INV, v_leak: ArrayLike = 0.0,
            initial_membrane: ArrayLike | None = None, initial_synaptic: ArrayLike = 0.0,
            threads: int = 1) -> CubaLiStates:
    """norse's LI (NIR's CubaLI): `cuba_lif` without the threshold, a readout."""
    constants = _cuba_constants(dt, tau_syn_inv, tau_mem_inv, v_leak, 0.0, 0.0)
    membranes, syn = _cuba_forward(currents, constants, initial_membrane, initial_synaptic, False, threads)
    return CubaLiStates(membranes, syn)


def cuba_li_backward(states: CubaLiStates, *, dt: float = NORSE_DT, tau_syn_inv: ArrayLike = NORSE_TAU_SYN_INV,
                     tau_mem_inv: ArrayLike = NORSE_TAU_MEM_INV, v_leak: ArrayLike = 0.0,
                     grad_membranes: ArrayLike | None = None, grad_synaptic: ArrayLike | None = None,
                     threads: int = 1) -> CurrentBasedGradients:
    """Gradients through `cuba_li(...)`, whose result is `states`."""
    membranes, synaptic_currents = _states(states, CubaLiStates._fields)
    shape = membranes.shape
    c = _cuba_constants(dt, tau_syn_inv, tau_mem_inv, v_leak, 0.0, 0.0)
    grads = _native.neuron_backward(
        "cuba", [_gradient(grad_membranes, shape, "grad_membranes"),
                          _gradient(grad_synaptic, shape, "grad_synaptic")], [membranes, synaptic_currents], [],
        c.parameters(False), "given", 1.0, _is_time_major(membranes), threads)
    return CurrentBasedGradients(*grads)


# ---- norse's LSNN ---------------------------------------------------------------------------------

class LsnnStates(NamedTuple):
    """Spikes, membranes, synaptic currents and thresholds, each `(B, T, D)`."""

    spikes: FloatArray
    membranes: FloatArray
    synaptic: FloatArray
    thresholds: FloatArray


class LsnnGradients(NamedTuple):
    """dL/dcurrents `(B, T, D)` and dL/d(each initial state) `(B, D)`."""

    currents: FloatArray
    initial_membrane: FloatArray
    initial_synaptic: FloatArray
    initial_threshold: FloatArray


class _LsnnConstants(NamedTuple):
    """The native pass's arguments, by name."""

    mem_rate: FloatArray  # dt*tau_mem_inv
    syn_rate: FloatArray  # -dt*tau_syn_inv
    adapt_rate: FloatArray  # dt*tau_adapt_inv
    v_leak: FloatArray
    v_th: FloatArray
    v_reset: FloatArray
    beta: FloatArray


def _lsnn_constants(dt: float, tau_syn_inv: ArrayLike, tau_mem_inv: ArrayLike, tau_adapt_inv: ArrayLike,
                    v_leak: ArrayLike, v_th: ArrayLike, v_reset: ArrayLike, beta: ArrayLike) -> _LsnnConstants:
    mem_rate, syn_rate, adapt_rate = _rates(dt, tau_mem_inv=tau_mem_inv, tau_syn_inv=tau_syn_inv,
                                            tau_adapt_inv=tau_adapt_inv)
    return _LsnnConstants(mem_rate, np.negative(syn_rate), adapt_rate, _values(v_leak, "v_leak"), _values(v_th, "v_th"),
                          _values(v_reset, "v_reset"), _values(beta, "beta"))


def _lsnn_starts(batch: int, features: int, c: _LsnnConstants, initial_membrane: ArrayLike | None,
                 initial_synaptic: ArrayLike,
                 initial_threshold: ArrayLike | None) -> tuple[FloatArray, FloatArray, FloatArray]:
    return (_start(c.v_leak if initial_membrane is None else initial_membrane, batch, features, "initial_membrane"),
            _start(initial_synaptic, batch, features, "initial_synaptic"),
            _start(c.v_th if initial_threshold is None else initial_threshold, batch, features, "initial_threshold"))


def lsnn(currents: ArrayLike, *, dt: float = NORSE_DT, tau_syn_inv: ArrayLike = NORSE_TAU_SYN_INV,
         tau_mem_inv: ArrayLike = NORSE_TAU_MEM_INV, tau_adapt_inv: ArrayLike = NORSE_TAU_ADAPT_INV,
         v_leak: ArrayLike = 0.0, v_th: ArrayLike = 1.0, v_reset: ArrayLike = 0.0, beta: ArrayLike = NORSE_BETA,
         initial_membrane: ArrayLike | None = None, initial_synaptic: ArrayLike = 0.0,
         initial_threshold: ArrayLike | None = None, threads: int = 1) -> LsnnStates:
    """norse's LSNN: `cuba_lif` whose threshold b grows by beta after each spike and relaxes to
    v_th at dt*tau_adapt_inv, a spike where the membrane exceeds b. The states start at v_leak, 0
    and v_th unless given. norse's defaults."""
    c = _lsnn_constants(dt, tau_syn_inv, tau_mem_inv, tau_adapt_inv, v_leak, v_th, v_reset, beta)
    x = _sequences(currents, "currents")
    batch, _, features = x.shape
    v0, i0, b0 = _lsnn_starts(batch, features, c, initial_membrane, initial_synaptic, initial_threshold)
    return LsnnStates(*_native.neuron_forward("lsnn", x, [v0, i0, b0], c._asdict(), _is_time_major(x), threads))


def lsnn_backward(states: LsnnStates, *, dt: float = NORSE_DT, tau_syn_inv: ArrayLike = NORSE_TAU_SYN_INV,
                  tau_mem_inv: ArrayLike = NORSE_TAU_MEM_INV, tau_adapt_inv: ArrayLike = NORSE_TAU_ADAPT_INV,
                  v_leak: ArrayLike = 0.0, v_th: ArrayLike = 1.0, v_reset: ArrayLike = 0.0,
                  beta: ArrayLike = NORSE_BETA, initial_membrane: ArrayLike | None = None,
                  initial_synaptic: ArrayLike = 0.0, initial_threshold: ArrayLike | None = None,
                  grad_spikes: ArrayLike | None = None, grad_membranes: ArrayLike | None = None,
                  grad_synaptic: ArrayLike | None = None, grad_thresholds: ArrayLike | None = None,
                  surrogate: str = "fast_sigmoid", surrogate_parameter: float | None = 1.0,
                  threads: int = 1) -> LsnnGradients:
    """Gradients through `lsnn(...)`, whose result is `states`: the membrane's reset held, the
    threshold's adaptation differentiated through the spikes' surrogate."""
    parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
    spikes, membranes, synaptic_currents, thresholds = _states(states, LsnnStates._fields)
    batch, _, features = shape = membranes.shape
    c = _lsnn_constants(dt, tau_syn_inv, tau_mem_inv, tau_adapt_inv, v_leak, v_th, v_reset, beta)
    v0, i0, b0 = _lsnn_starts(batch, features, c, initial_membrane, initial_synaptic, initial_threshold)
    result = _native.neuron_backward(
        "lsnn", [_gradient(grad_spikes, shape, "grad_spikes"), _gradient(grad_membranes, shape, "grad_membranes"),
                     _gradient(grad_synaptic, shape, "grad_synaptic"),
                     _gradient(grad_thresholds, shape, "grad_thresholds")],
        [spikes, membranes, synaptic_currents, thresholds], [v0, i0, b0], c._asdict(), surrogate, parameter,
        _is_time_major(membranes), threads)
    return LsnnGradients(*result)


# ---- spikingjelly's LIFNode and IFNode ---------------------------------------------------------------

class LifNodeStates(NamedTuple):
    """Spikes, membranes after the reset (spikingjelly's v_seq) and before it (what the backward pass
    reads), each `(B, T, D)`."""

    spikes: FloatArray
    membranes: FloatArray
    charged: FloatArray


class LifNodeGradients(NamedTuple):
    """dL/dcurrents `(B, T, D)` and dL/dinitial, shaped like its argument."""

    currents: FloatArray
    initial: FloatArray


def _lif_node_parameters(tau: float | None, decay_input: bool, v_threshold: float,
                         v_reset: float | None) -> dict[str, object]:
    return {"tau": tau, "decay_input": decay_input, "v_threshold": v_threshold, "v_reset": v_reset}


def lif_node(currents: ArrayLike, tau: float | None = 2.0, *, decay_input: bool = True, v_threshold: float = 1.0,
             v_reset: float | None = 0.0, initial: ArrayLike = 0.0, threads: int = 1) -> LifNodeStates:
    """spikingjelly's LIFNode (step_mode="m", detach_reset=True) in its order: charge (h = v + (x -
    (v - v_reset))/tau with decay_input, else h = v - (v - v_reset)/tau + x), fire where h >=
    v_threshold, then reset to v_reset (or by subtracting v_threshold where v_reset is None);
    `tau=None` is its IFNode (h = v + x)."""
    x = _sequences(currents, "currents")
    batch, _, features = x.shape
    charged, spikes, membranes = _native.neuron_forward(
        "lif_node", x, [_start(initial, batch, features, "initial")],
        _lif_node_parameters(tau, decay_input, v_threshold, v_reset), _is_time_major(x), threads)
    return LifNodeStates(spikes, membranes, charged)


def lif_node_backward(states: LifNodeStates, tau: float | None = 2.0, *, decay_input: bool = True,
                      v_threshold: float = 1.0, v_reset: float | None = 0.0, initial: ArrayLike = 0.0,
                      grad_spikes: ArrayLike | None = None, grad_membranes: ArrayLike | None = None,
                      surrogate: str = "sigmoid", surrogate_parameter: float | None = None,
                      threads: int = 1) -> LifNodeGradients:
    """Gradients through `lif_node(...)`, whose result is `states`: the reset detached, by default
    spikingjelly's own surrogate (sigmoid of alpha 4)."""
    parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
    spikes, membranes, charged = _states(states, LifNodeStates._fields)
    shape = membranes.shape
    start = _values(initial, "initial")
    grad_currents, grad_initial, _ = _native.neuron_backward(
        "lif_node", [None, _gradient(grad_spikes, shape, "grad_spikes"),
                     _gradient(grad_membranes, shape, "grad_membranes")], [charged, spikes, membranes], [],
        _lif_node_parameters(tau, decay_input, v_threshold, v_reset), surrogate, parameter,
        _is_time_major(membranes), threads)
    return LifNodeGradients(grad_currents, _sum_to_shape(grad_initial, start.shape))


# ---- snntorch's RLeaky ----------------------------------------------------------------------------

class RLeakyStates(NamedTuple):
    """Spikes and membranes (after the reset), each `(B, T, D)`."""

    spikes: FloatArray
    membranes: FloatArray


class RLeakyGradients(NamedTuple):
    """dL/dcurrents, dL/dbeta, dL/dthreshold, dL/dweight, dL/dbias, dL/dspikes0, dL/dmembrane0, each
    shaped like its argument (dL/dbias (D,) whether or not a bias was given)."""

    currents: FloatArray
    beta: FloatArray
    threshold: FloatArray
    weight: FloatArray
    bias: FloatArray
    spikes0: FloatArray
    membrane0: FloatArray


def rleaky(currents: ArrayLike, weight: ArrayLike, bias: ArrayLike | None = None, beta: ArrayLike = 0.9,
           threshold: ArrayLike = 1.0, spikes0: ArrayLike = 0.0, membrane0: ArrayLike = 0.0,
           reset: str = "subtract", *, threads: int = 1) -> RLeakyStates:
    """snntorch's RLeaky(beta, linear_features=D, all_to_all=True): each step the drive x + (W s +
    b) of the spikes s of the step before (spikes0, 0s and 1s, before the first), W `(D, D)` as
    torch's Linear stores it, then Synaptic's step with alpha 0: r = H(m - threshold), c = beta*m +
    drive, m = c - r*threshold (subtract), c - c*r (zero) or c (none), a spike where m >
    threshold. W s + b is the bias and then the columns of W the spikes select, added in ascending
    order: within float32 rounding of a matrix product, the same bits on any thread count."""
    mode = _reset_mode(reset)
    x = _sequences(currents, "currents")
    batch, _, features = x.shape
    result = _native.rleaky_forward(
        x, _values(beta, "beta"), _values(threshold, "threshold"), _as_float32(weight, "weight"),
        None if bias is None else _as_float32(bias, "bias"), _start(spikes0, batch, features, "spikes0"),
        _start(membrane0, batch, features, "membrane0"), mode, _is_time_major(x), threads)
    return RLeakyStates(*result)


def rleaky_backward(states: RLeakyStates, weight: ArrayLike, beta: ArrayLike = 0.9, threshold: ArrayLike = 1.0,
                    spikes0: ArrayLike = 0.0, membrane0: ArrayLike = 0.0, reset: str = "subtract", *,
                    grad_spikes: ArrayLike | None = None, grad_membranes: ArrayLike | None = None,
                    surrogate: str = "atan", surrogate_parameter: float | None = None,
                    threads: int = 1) -> RLeakyGradients:
    """Gradients through `rleaky(...)`, whose result is `states`: the reset held, the spikes'
    gradient reaching the step before through W^T (a dense product of our own, in a fixed order),
    dL/dW from the rows the spikes select."""
    mode = _reset_mode(reset)
    parameter = surrogate_value(surrogate, surrogate_parameter, "surrogate_parameter")
    spikes, membranes = _states(states, RLeakyStates._fields)
    batch, _, features = shape = membranes.shape
    beta_array, threshold_array = _values(beta, "beta"), _values(threshold, "threshold")
    s0, m0 = _values(spikes0, "spikes0"), _values(membrane0, "membrane0")
    grads = _native.rleaky_backward(
        _gradient(grad_spikes, shape, "grad_spikes"), _gradient(grad_membranes, shape, "grad_membranes"), spikes,
        membranes, _broadcast(s0, (batch, features), "spikes0"), _broadcast(m0, (batch, features), "membrane0"),
        beta_array, threshold_array, _as_float32(weight, "weight"), mode, surrogate, parameter,
        _is_time_major(membranes), threads)
    grad_currents, grad_beta, grad_threshold, grad_weight, grad_bias, grad_s0, grad_m0 = grads
    return RLeakyGradients(grad_currents, _sum_to_shape(grad_beta, beta_array.shape),
                           _sum_to_shape(grad_threshold, threshold_array.shape), grad_weight, grad_bias,
                           _sum_to_shape(grad_s0, s0.shape), _sum_to_shape(grad_m0, m0.shape))
