"""How the native neuron passes read their named arguments: every neuron of the list by one pair of
bindings, each argument checked where it is read, and nothing misspelt or missing passing unnoticed."""

import numpy as np
import pytest

from quorvel_nn import _native

F32 = np.float32
CURRENTS = np.zeros((2, 3, 4), F32)
LEAKY = {"decay": F32(0.9), "threshold": F32(1.0), "reset": "subtract"}
NODE = {"tau": 2.0, "decay_input": True, "v_threshold": 1.0, "v_reset": 0.0}


def test_the_list_of_neurons_is_named_and_unknown_ones_are_refused():
    names = _native.neuron_names()
    assert {"leaky", "synaptic", "lif_node", "cuba", "lsnn"} <= set(names)
    with pytest.raises(ValueError, match=r"neuron must be one of 'leaky', .*, got 'lapicque'"):
        _native.neuron_forward("lapicque", CURRENTS, [F32(0)], LEAKY)


@pytest.mark.parametrize(
    "neuron, parameters, initial, error, message",
    [
        ("leaky", {**LEAKY, "beta": F32(0.9)}, [F32(0)], ValueError, r"leaky takes no argument 'beta'"),
        ("leaky", {"decay": F32(0.9), "reset": "zero"}, [F32(0)], ValueError, r"leaky needs the argument 'threshold'"),
        ("leaky", {**LEAKY, "decay": "0.9"}, [F32(0)], TypeError, r"decay must be a number or a float32 array"),
        ("leaky", {**LEAKY, "decay": np.ones((2, 4), F32)}, [F32(0)], ValueError,
         r"decay must be one number or \(D,\) per neuron, got shape \(2, 4\)"),
        ("leaky", {**LEAKY, "reset": 0}, [F32(0)], TypeError, r"reset must be 'none', 'subtract' or 'zero', got int"),
        ("leaky", LEAKY, [], ValueError, r"initial must hold 1 state\(s\) of leaky \(membrane\), got 0"),
        ("lif_node", {**NODE, "decay_input": 1}, [F32(0)], TypeError, r"decay_input must be True or False, got int"),
        ("lif_node", {**NODE, "v_threshold": True}, [F32(0)], TypeError, r"v_threshold must be a number, got bool"),
        ("lif_node", {**NODE, "v_threshold": "1"}, [F32(0)], TypeError, r"v_threshold must be a number, got str"),
        ("lif_node", {**NODE, "v_threshold": 1e39}, [F32(0)], ValueError, r"v_threshold must be finite"),
    ],
)
def test_bad_arguments_are_refused_by_name(neuron, parameters, initial, error, message):
    with pytest.raises(error, match=message):
        _native.neuron_forward(neuron, CURRENTS, initial, parameters)


def test_numbers_may_be_numpy_scalars_and_an_optional_one_none():
    soft = _native.neuron_forward("lif_node", CURRENTS + 1, [F32(0)], {**NODE, "v_threshold": F32(1.0),
                                                                          "v_reset": None})
    integrate = _native.neuron_forward("lif_node", CURRENTS + 1, [F32(0)], {**NODE, "tau": None})
    assert soft[2][0, 0, 0] == 0.5 and integrate[0][0, 0, 0] == 1.0


def test_the_backward_needs_what_it_reads_and_one_entry_per_output():
    membranes, spikes = _native.neuron_forward("leaky", CURRENTS, [F32(0)], LEAKY)
    with pytest.raises(ValueError, match=r"outputs must hold the forward's membranes: leaky's backward pass reads"):
        _native.neuron_backward("leaky", [None, spikes], [None, spikes], [F32(0)], LEAKY)
    with pytest.raises(ValueError, match=r"grad_outputs must hold one entry \(or None\) for each of leaky's 2 "
                                         r"outputs \(membranes, spikes\), got 1"):
        _native.neuron_backward("leaky", [spikes], [membranes, spikes], [F32(0)], LEAKY)
    with pytest.raises(ValueError, match=r"give the forward's outputs or a gradient: all are None"):
        _native.neuron_backward("leaky", [None, None], [None, None], [F32(0)], LEAKY)
    with pytest.raises(ValueError, match=r"grad_outputs spikes has shape \(2, 3, 5\), expected \(2, 3, 4\)"):
        _native.neuron_backward("leaky", [None, np.zeros((2, 3, 5), F32)], [membranes, spikes], [F32(0)], LEAKY)
    grads = _native.neuron_backward("leaky", [None, spikes], [membranes, spikes], [F32(0)], LEAKY)
    assert [g.shape for g in grads] == [(2, 3, 4), (2, 4), (4,), (4,)]
