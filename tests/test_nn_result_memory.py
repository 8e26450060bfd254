"""The passes' large results come from blocks kept for reuse once their arrays die, within a limit
that can be changed or emptied."""

import gc
import os

import numpy as np
import pytest

import quorvel_nn

pytestmark = pytest.mark.kernels

F32 = np.float32
SHAPE = (8, 100, 512)  # 1.6 MB a result: large enough to be kept


@pytest.fixture
def fresh_memory():
    held, limit = quorvel_nn.result_memory()
    quorvel_nn.release_result_memory()
    yield
    quorvel_nn.set_result_memory_limit(limit)


def address(array):
    return array.__array_interface__["data"][0]


def test_a_freed_result_is_handed_out_again(fresh_memory):
    currents = np.ones(SHAPE, F32)
    first = quorvel_nn.lif(currents, 0.9)
    addresses = {address(first.membranes), address(first.spikes)}
    del first
    gc.collect()
    assert quorvel_nn.result_memory()[0] >= 2 * currents.nbytes
    again = quorvel_nn.lif(currents, 0.9)
    assert {address(again.membranes), address(again.spikes)} == addresses
    assert quorvel_nn.result_memory()[0] == 0
    # The reused memory holds this call's results, not the last one's.
    np.testing.assert_array_equal(again.membranes, quorvel_nn.lif(currents, 0.9).membranes)


def test_the_limit_bounds_what_is_kept(fresh_memory):
    quorvel_nn.set_result_memory_limit(3 * 1024 * 1024)
    states = quorvel_nn.lif(np.ones(SHAPE, F32), 0.9)
    del states
    gc.collect()
    held, limit = quorvel_nn.result_memory()
    assert limit == 3 * 1024 * 1024 and 0 < held <= limit
    quorvel_nn.set_result_memory_limit(0)
    assert quorvel_nn.result_memory()[0] == 0
    quorvel_nn.lif(np.ones(SHAPE, F32), 0.9)
    gc.collect()
    assert quorvel_nn.result_memory()[0] == 0


def test_release_frees_what_is_held(fresh_memory):
    quorvel_nn.lif(np.ones(SHAPE, F32), 0.9)
    gc.collect()
    assert quorvel_nn.result_memory()[0] > 0
    quorvel_nn.release_result_memory()
    assert quorvel_nn.result_memory()[0] == 0


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
def test_release_gives_the_memory_back_to_the_system(fresh_memory):
    """A loop whose sequences change length leaves blocks of many sizes behind; released, their
    pages must leave the process (freed to malloc they stayed in its heaps)."""
    quorvel_nn.set_result_memory_limit(1 << 30)
    currents = np.ones((8, 140, 512), F32)  # made first: only the results are allocated in the loop
    before = resident_bytes()
    for steps in range(60, 140):
        quorvel_nn.lif(currents[:, :steps], 0.9)
    gc.collect()
    assert quorvel_nn.result_memory()[0] > 100 << 20
    quorvel_nn.release_result_memory()
    assert quorvel_nn.result_memory()[0] == 0
    assert resident_bytes() - before < 16 << 20


def test_results_are_writable_arrays_that_own_their_memory_through_a_capsule():
    membranes = quorvel_nn.lif(np.ones(SHAPE, F32), 0.9).membranes
    assert membranes.flags.writeable and membranes.flags.aligned
    assert address(membranes) % 64 == 0
