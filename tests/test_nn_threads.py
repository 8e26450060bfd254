"""The native passes on several threads: the same bits for every thread count, on shapes whose rows
and neurons divide unevenly among them; and the backward's parameter sums in their documented order
(groups of four batch rows, then the groups in order) for batches of more than one group."""

import numpy as np
import pytest

import quorvel_nn
from helpers import leaky_backward, lif_node_backward, lif_node_forward

pytestmark = pytest.mark.kernels

F32 = np.float32
THREADS = [1, 2, 3, 7]
# Enough neuron-steps that seven threads are all used (the bindings give a thread at least 2**15).
SHAPES = [(13, 60, 300), (3, 200, 401), (33, 40, 177)]


def problem(shape, seed):
    rng = np.random.default_rng(seed)
    batch, _, features = shape
    currents = rng.normal(0.3, 0.7, size=shape).astype(F32)
    decay = rng.uniform(0.5, 1.0, size=features).astype(F32)
    threshold = rng.uniform(0.6, 1.4, size=features).astype(F32)
    initial = rng.normal(0.0, 0.5, size=(batch, features)).astype(F32)
    grads = [rng.normal(size=shape).astype(F32) for _ in range(2)]
    return currents, decay, threshold, initial, grads


def bits(arrays):
    return [np.ascontiguousarray(np.asarray(a, F32)).view(np.uint32) for a in arrays]


def assert_all_same(runs):
    first = bits(runs[0])
    for run in runs[1:]:
        for a, b in zip(first, bits(run)):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
@pytest.mark.parametrize("surrogate", ["atan", "fast_sigmoid", "sigmoid"])
def test_leaky_passes_give_the_same_bits_on_every_thread_count(shape, reset, surrogate):
    currents, decay, threshold, initial, (grad_m, grad_s) = problem(shape, sum(shape))
    time_major = np.ascontiguousarray(currents.transpose(1, 0, 2)).transpose(1, 0, 2)
    runs = []
    for threads in THREADS:
        states = quorvel_nn.lif(time_major, decay, threshold, initial, reset, threads=threads)
        grads = quorvel_nn.lif_backward(states, decay, threshold, initial, reset, grad_membranes=grad_m,
                                        grad_spikes=grad_s, surrogate=surrogate, threads=threads)
        runs.append([*states, *grads])
    assert_all_same(runs)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("v_reset", [0.0, None], ids=["hard", "soft"])
@pytest.mark.parametrize("surrogate", ["atan", "fast_sigmoid", "sigmoid"])
def test_lif_node_passes_give_the_same_bits_on_every_thread_count(shape, v_reset, surrogate):
    currents, _, _, initial, (grad_s, grad_v) = problem(shape, sum(shape) + 1)
    runs = []
    for threads in THREADS:
        charged, spikes, membranes = lif_node_forward(currents, initial, 2.5, True, 0.9, v_reset, False, threads)
        grads = lif_node_backward(grad_s, grad_v, charged, spikes, 2.5, True, v_reset, 0.9, surrogate, 3.0, False,
                                  threads)
        runs.append([charged, spikes, membranes, grads[0], grads[1], np.float32(grads[2])])
    assert_all_same(runs)


def test_the_backward_sums_groups_of_four_rows_then_the_groups():
    # B = 11: groups of rows 0-3, 4-7 and 8-10. With reset "none" and decay 1 the adjoint of every
    # step is the upstream gradient summed from the end, so the terms are known in float32 exactly.
    batch, steps, features = 11, 9, 5
    rng = np.random.default_rng(4)
    membranes = rng.normal(size=(batch, steps, features)).astype(F32)
    spikes = np.zeros_like(membranes)
    initial = rng.normal(size=(batch, features)).astype(F32)
    local = (rng.normal(size=(batch, steps, features)) * 10.0 ** rng.integers(-6, 6, size=(batch, steps, 1)))
    local = local.astype(F32)
    *_, grad_decay, _ = leaky_backward(local, None, membranes, spikes, initial, F32(1.0), F32(1.0), "none", "given",
                                       1.0, False, 7)
    lam = np.zeros((batch, features), F32)
    groups = np.full(((batch + 3) // 4, features), -0.0)
    for t in range(steps - 1, -1, -1):
        lam = np.add(local[:, t, :], lam, dtype=F32)
        before = membranes[:, t - 1, :] if t > 0 else initial
        terms = np.multiply(lam, before, dtype=F32)
        for b in range(batch):
            groups[b // 4] = groups[b // 4] + terms[b].astype(np.float64)
    total = np.full(features, -0.0)
    for group in groups:
        total = total + group
    np.testing.assert_array_equal(grad_decay.view(np.uint32), total.astype(F32).view(np.uint32))


@pytest.mark.parametrize("threads", [0, -1, 257])
def test_thread_counts_out_of_range_are_refused(threads):
    with pytest.raises(ValueError, match=r"threads must be from 1 to 256, got " + str(threads)):
        quorvel_nn.lif(np.zeros((2, 3, 4), F32), 0.9, threads=threads)

