"""The surrogates of the native backward passes: the Python list is the native one, and each
surrogate's share of dL/dspike is its derivative (in float64) to float32 rounding, through the
NumPy layer. (Against the libraries themselves: tests/test_nn_torch_surrogates.py.)"""

import numpy as np
import pytest

import quorvel_nn
from helpers import leaky_backward
from quorvel_nn.surrogates import SURROGATES, surrogate_parameter

pytestmark = pytest.mark.kernels

F32 = np.float32

DERIVATIVES = {
    "atan": lambda e, a: a / 2 / (1 + (np.pi / 2 * a * e) ** 2),
    "fast_sigmoid": lambda e, k: 1 / (k * np.abs(e) + 1) ** 2,
    "sigmoid": lambda e, a: a * np.exp(-np.abs(a * e)) / (1 + np.exp(-np.abs(a * e))) ** 2,
}


def test_the_python_list_of_surrogates_is_the_native_one():
    assert set(DERIVATIVES) == set(SURROGATES)
    membranes = np.zeros((1, 2, 3), F32)
    for name, entry in SURROGATES.items():
        leaky_backward(None, membranes, membranes, membranes, np.zeros((1, 3), F32), F32(0.9), F32(1.0), "subtract",
                       name, entry.default)
    with pytest.raises(ValueError) as refusal:
        leaky_backward(None, membranes, membranes, membranes, np.zeros((1, 3), F32), F32(0.9), F32(1.0), "subtract",
                       "erf", 1.0)
    named = set(str(refusal.value).split(", got")[0].replace(" or ", ", ").split("must be ")[1].split(", "))
    assert named == {repr(name) for name in SURROGATES} | {"'given'"}


@pytest.mark.parametrize("name", list(SURROGATES))
@pytest.mark.parametrize("parameter", [None, 0.7, 9.0], ids=["default", "0.7", "9"])
def test_each_surrogate_share_is_its_derivative(name, parameter):
    # Decay 0 and no reset: dL/dcurrents[t] is the spikes' share at step t alone.
    rng = np.random.default_rng(5)
    currents = rng.normal(1.0, 2.0, size=(3, 40, 33)).astype(F32)
    currents[0, 0, :4] = [1.0, np.nextafter(F32(1), F32(2)), 60.0, -60.0]  # at the threshold, and far from it
    states = quorvel_nn.lif(currents, 0.0, 1.0, reset="none")
    grad_s = rng.normal(size=currents.shape).astype(F32)
    grads = quorvel_nn.lif_backward(states, 0.0, 1.0, reset="none", grad_spikes=grad_s, surrogate=name,
                                    surrogate_parameter=parameter)
    value = SURROGATES[name].default if parameter is None else parameter
    excess = states.membranes.astype(np.float64) - 1.0
    want = grad_s.astype(np.float64) * DERIVATIVES[name](excess, value)
    # Float32 rounding of the argument: the derivatives' relative condition grows with |parameter * e|.
    allowed = 2.0 ** -23 * (16 + 2 * np.abs(value * excess)) * np.abs(want) + 1e-37
    assert (np.abs(grads.currents - want) <= allowed).all()


@pytest.mark.parametrize(
    "surrogate, alpha, slope, message",
    [("erf", None, None, r"surrogate must be one of 'atan', 'fast_sigmoid', 'sigmoid', got 'erf'"),
     ("atan", None, 3.0, r"slope does not apply to surrogate='atan', which takes alpha"),
     ("sigmoid", -1.0, None, r"alpha must be a positive finite number, got -1\.0"),
     ("fast_sigmoid", None, float("inf"), r"slope must be a positive finite number, got inf")],
)
def test_layer_parameters_are_checked_by_the_list(surrogate, alpha, slope, message):
    with pytest.raises(ValueError, match=message):
        surrogate_parameter(surrogate, alpha, slope)
