"""What several test files share: arguments that convert, arguments whose conversion raises, a
fresh interpreter to run code in, and whether this one runs under AddressSanitizer."""

import ctypes
import os
import subprocess
import sys
import textwrap


class IntLike:
    """An int by __int__ alone."""

    def __init__(self, value=7):
        self.value = value

    def __int__(self):
        return self.value


class IndexLike(IntLike):
    """An int by __index__ (and __int__)."""

    def __index__(self):
        return self.value


class FloatLike:
    """A float by __float__ alone."""

    def __init__(self, value=0.5):
        self.value = value

    def __float__(self):
        return self.value


class Raises(Exception):
    """Raised by the caller's own conversions below: an exception no binding knows."""


class RaisingIndex:
    def __index__(self):
        raise Raises("__index__")


class RaisingInt:
    def __int__(self):
        raise Raises("__int__")


class RaisingFloat:
    def __float__(self):
        raise Raises("__float__")


class RaisingBool:
    def __bool__(self):
        raise Raises("__bool__")


class RaisingLen:
    def __len__(self):
        raise Raises("__len__")

    def __getitem__(self, index):
        return 0


class RaisingItem:
    """Three items, the third of which raises."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 2:
            raise Raises("__getitem__")
        return index


class RaisingIter:
    def __iter__(self):
        raise Raises("__iter__")


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise Raises("__array__")


def raising_generator():
    yield 1
    raise Raises("generator")


def run_python(code, env=None, executable=sys.executable):
    return subprocess.run(
        [executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, **(env or {})},
    )


def under_address_sanitizer():
    try:
        ctypes.CDLL(None).__asan_init
    except AttributeError:
        return False
    return True


def same_bits(a, b):
    """Two torch tensors of the same shape and float32 bits (signed zeros and NaN payloads included)."""
    import torch

    return a.shape == b.shape and torch.equal(a.view(torch.int32), b.view(torch.int32))


# The native passes of two neurons with their arguments in the order of the tests' references
# (`quorvel_nn._native.neuron_forward` and `neuron_backward` take them by name).

def leaky_forward(currents, decay, threshold, initial, reset, time_major=False, threads=1):
    from quorvel_nn import _native
    return _native.neuron_forward("leaky", currents, [initial],
                                  {"decay": decay, "threshold": threshold, "reset": reset}, time_major, threads)


def leaky_backward(grad_membranes, grad_spikes, membranes, spikes, initial, decay, threshold, reset,
                   surrogate="given", surrogate_parameter=1.0, time_major=False, threads=1):
    from quorvel_nn import _native
    return _native.neuron_backward("leaky", [grad_membranes, grad_spikes], [membranes, spikes], [initial],
                                   {"decay": decay, "threshold": threshold, "reset": reset}, surrogate,
                                   surrogate_parameter, time_major, threads)


def lif_node_forward(currents, initial, tau, decay_input, v_threshold, v_reset, time_major=False, threads=1):
    """Charged membranes, spikes, membranes after the reset."""
    from quorvel_nn import _native
    return _native.neuron_forward("lif_node", currents, [initial],
                                  {"tau": tau, "decay_input": decay_input, "v_threshold": v_threshold,
                                   "v_reset": v_reset}, time_major, threads)


def lif_node_backward(grad_spikes, grad_v, charged, spikes, tau, decay_input, v_reset, v_threshold=1.0,
                      surrogate="given", surrogate_parameter=1.0, time_major=False, threads=1):
    """dL/dcurrents, dL/dinitial, the soft reset's share of dL/dv_threshold."""
    from quorvel_nn import _native
    return _native.neuron_backward("lif_node", [None, grad_spikes, grad_v], [charged, spikes, None], [],
                                   {"tau": tau, "decay_input": decay_input, "v_threshold": v_threshold,
                                    "v_reset": v_reset}, surrogate, surrogate_parameter, time_major, threads)
