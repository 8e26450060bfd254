"""Memory the scan allocates beyond its result: at most max(one row of D floats, 1 MiB)
on every path, measured as the peak resident size of a fresh process."""

import pytest

from helpers import run_python, under_address_sanitizer

pytestmark = pytest.mark.kernels

MIB = 1 << 20

# Inputs are zero-stride views, so that they take no memory; each layout's
# result is 512 MiB, large enough for a block of 64 rows of every feature
# (64 * D floats, 256 MiB at D = 2**20) to stand out.
LAYOUTS = {
    "batch fastest (4, 0, 0)": ("(64, 2, 1 << 20)", "np.linspace(0.1, 0.9, 64, dtype=np.float32)[:, None, None]"),
    "feature fastest (0, 0, 4)": ("(64, 2, 1 << 20)", "np.linspace(0.1, 0.9, 1 << 20, dtype=np.float32)"),
    "time fastest (0, 4, 0)": ("(64, 16, 1 << 17)", "np.linspace(0.1, 0.9, 16, dtype=np.float32)[None, :, None]"),
    "all zero (0, 0, 0)": ("(64, 2, 1 << 20)", "np.float32(0.5)"),
}

MEASURE = """
    import numpy as np
    import quorvel

    def kib(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field))

    shape = {shape}
    gate = np.broadcast_to({gate}, shape)
    inputs = np.broadcast_to(1 - {gate}, shape)  # the gate's layout
    initial = np.broadcast_to(np.float32(0), (shape[0], shape[2]))
    quorvel.fast_associative_scan(gate[:1, :2, :8], inputs[:1, :2, :8], initial[:1, :8])  # loads NumPy's API
    before = kib("VmRSS:")
    result = quorvel.fast_associative_scan(gate, inputs, initial, reverse={reverse})
    print(kib("VmHWM:") - before - result.nbytes // 1024)
"""


def available_mib():
    with open("/proc/meminfo") as meminfo:
        return next(int(line.split()[1]) // 1024 for line in meminfo if line.startswith("MemAvailable:"))


@pytest.mark.skipif(under_address_sanitizer(), reason="the sanitiser's allocator holds memory of its own")
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_memory_beyond_the_result_stays_within_the_bound(layout, reverse):
    if available_mib() < 2048:
        pytest.skip("needs 2 GiB of free memory")
    shape, gate = LAYOUTS[layout]
    outcome = run_python(MEASURE.format(shape=shape, gate=gate, reverse=reverse))
    assert outcome.returncode == 0, outcome.stderr
    beyond_mib = int(outcome.stdout) / 1024
    features = eval(shape)[2]
    bound_mib = max(features * 4, MIB) / MIB
    # A few MiB of slack for what the interpreter and the allocator move meanwhile.
    print(f"{layout}: {beyond_mib:.1f} MiB beyond the result")
    assert beyond_mib <= bound_mib + 4, f"{beyond_mib:.1f} MiB beyond the result, bound {bound_mib:.1f} MiB"
