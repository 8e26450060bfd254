"""Bad input of every kind, reference and memory leaks, and calls from many threads."""

import gc
import sys
import threading

import numpy as np
import pytest

import quorvel
from quorvel import DistributedLGC, RebirthCoordinator, fast_associative_scan
from scan_reference import assert_bits_equal, random_problem, reference_scan
from helpers import (
    RaisingArray,
    RaisingBool,
    RaisingFloat,
    RaisingIndex,
    RaisingInt,
    RaisingIter,
    RaisingLen,
    Raises,
    raising_generator,
    run_python,
    under_address_sanitizer,
)


G = np.full((2, 3, 4), 0.5, np.float32)
U = np.ones((2, 3, 4), np.float32)
S = np.zeros((2, 4), np.float32)
SETTINGS = (1e-3, 0.0, "cache", 1)
HUGE = (2**22, 2**22, 2**8)  # 16 PiB of float32: more than any address space


def scan_with(position, value):
    arguments = [G, U, S, False]
    arguments[position] = value
    return lambda: fast_associative_scan(*arguments)


def rebirth_with(param_id=1, dead_indices=(1, 2)):
    return lambda coordinator, holder: coordinator.broadcast_rebirth(param_id, dead_indices)


def total_with(param_id):
    return lambda coordinator, holder: coordinator.get_total_rebirths(param_id)


def construct_with(position, value):
    arguments = list(SETTINGS)
    arguments[position] = value
    return lambda coordinator, holder: DistributedLGC(*arguments)


def request_with(method, param_id):
    return lambda coordinator, holder: getattr(holder, method)(param_id)


# An exception that the argument's own __index__, __int__, __float__ or
# __array__ raises reaches the caller as it is (Raises, below); only what
# says that the argument does not convert (TypeError, ValueError,
# OverflowError) becomes pybind11's "incompatible arguments" TypeError.
# `reverse` goes through pybind11's own bool caster, which pybind11 fixes and
# which turns every error into that TypeError.
SCAN_CASES = {
    "g_none": (scan_with(0, None), ValueError),
    "g_str": (scan_with(0, "abc"), TypeError),
    "g_bytes": (scan_with(0, b"abc"), TypeError),
    "g_raising_array": (scan_with(0, RaisingArray()), Raises),
    "g_raising_len": (scan_with(0, RaisingLen()), TypeError),
    "g_raising_iter": (scan_with(0, RaisingIter()), TypeError),
    "g_ragged": (scan_with(0, [[[1.0]], [[1.0, 2.0]]]), TypeError),
    "u_object": (scan_with(1, object()), TypeError),
    "u_float": (scan_with(1, 1.5), ValueError),
    "s_raising_array": (scan_with(2, RaisingArray()), Raises),
    "s_short": (scan_with(2, np.zeros((1, 4))), ValueError),
    "reverse_str": (scan_with(3, "no"), TypeError),
    "reverse_raising_bool": (scan_with(3, RaisingBool()), TypeError),
    "reverse_bytes": (scan_with(3, b""), TypeError),
    "huge_result": (
        lambda: fast_associative_scan(
            np.broadcast_to(np.float32(0.5), HUGE), np.broadcast_to(np.float32(1), HUGE),
            np.broadcast_to(np.float32(0), (HUGE[0], HUGE[2])),
        ),
        MemoryError,
    ),
}

CLASS_CASES = {
    "id_none": (rebirth_with(param_id=None), TypeError),
    "id_str": (rebirth_with(param_id="1"), TypeError),
    "id_bytes": (rebirth_with(param_id=b"1"), TypeError),
    "id_float": (rebirth_with(param_id=1.0), TypeError),
    "id_too_large": (rebirth_with(param_id=2**31), TypeError),
    "id_huge": (rebirth_with(param_id=10**100), TypeError),
    "id_raising_index": (rebirth_with(param_id=RaisingIndex()), Raises),
    "id_raising_int": (rebirth_with(param_id=RaisingInt()), Raises),
    "indices_none": (rebirth_with(dead_indices=None), TypeError),
    "indices_str": (rebirth_with(dead_indices="12"), TypeError),
    "indices_bytes": (rebirth_with(dead_indices=b"12"), TypeError),
    "indices_float": (rebirth_with(dead_indices=3.0), TypeError),
    "indices_element_float": (rebirth_with(dead_indices=[1.0]), TypeError),
    "indices_element_too_large": (rebirth_with(dead_indices=[2**31]), TypeError),
    "indices_element_raising_index": (rebirth_with(dead_indices=[RaisingIndex()]), Raises),
    "indices_raising_len": (rebirth_with(dead_indices=RaisingLen()), Raises),
    "indices_raising_iter": (rebirth_with(dead_indices=RaisingIter()), TypeError),
    "indices_raising_generator": (rebirth_with(dead_indices=raising_generator()), Raises),
    "total_none": (total_with(None), TypeError),
    "total_float": (total_with(2.0), TypeError),
    "total_raising_index": (total_with(RaisingIndex()), Raises),
    "lr_none": (construct_with(0, None), TypeError),
    "lr_str": (construct_with(0, "0.1"), TypeError),
    "lr_bytes": (construct_with(0, b"0.1"), TypeError),
    "lr_raising_float": (construct_with(0, RaisingFloat()), Raises),
    "lr_huge_int": (construct_with(0, 10**400), TypeError),
    "wd_raising_index": (construct_with(1, RaisingIndex()), Raises),
    "cache_dir_none": (construct_with(2, None), TypeError),
    "cache_dir_float": (construct_with(2, 1.0), TypeError),
    "cache_dir_surrogate": (construct_with(2, "\udcff"), TypeError),
    "budget_none": (construct_with(3, None), TypeError),
    "budget_float": (construct_with(3, 1.0), TypeError),
    "budget_str": (construct_with(3, "1"), TypeError),
    "budget_negative": (construct_with(3, -1), TypeError),
    "budget_too_large": (construct_with(3, 2**64), TypeError),
    "budget_raising_index": (construct_with(3, RaisingIndex()), Raises),
    "budget_raising_int": (construct_with(3, RaisingInt()), Raises),
    "offload_none": (request_with("offload_state_to_ssd", None), TypeError),
    "offload_float": (request_with("offload_state_to_ssd", 1.0), TypeError),
    "offload_too_small": (request_with("offload_state_to_ssd", -(2**31) - 1), TypeError),
    "prefetch_str": (request_with("prefetch_state_from_ssd", "1"), TypeError),
    "prefetch_raising_index": (request_with("prefetch_state_from_ssd", RaisingIndex()), Raises),
}


@pytest.mark.parametrize("call, error", SCAN_CASES.values(), ids=SCAN_CASES.keys())
def test_bad_scan_input_raises_and_leaves_arguments_alone(call, error):
    before = [a.copy() for a in (G, U, S)]
    with pytest.raises(error):
        call()
    for array, original in zip((G, U, S), before):
        np.testing.assert_array_equal(array, original)


@pytest.mark.parametrize("call, error", CLASS_CASES.values(), ids=CLASS_CASES.keys())
def test_bad_class_input_raises_and_changes_nothing(call, error):
    coordinator = RebirthCoordinator()
    coordinator.broadcast_rebirth(1, [0, 0, 0])
    holder = DistributedLGC(*SETTINGS)
    with pytest.raises(error):
        call(coordinator, holder)
    assert [coordinator.get_total_rebirths(i) for i in (0, 1, 2)] == [0, 3, 0]
    assert holder.offload_state_to_ssd(1) is None


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4


def every_entry_point():
    """One call of each entry point per kind of input, good and bad."""
    g = np.full((2, 8, 128), 0.5, np.float32)
    coordinator = RebirthCoordinator()
    holder = DistributedLGC(*SETTINGS)
    good = [
        lambda: fast_associative_scan(g, g, g[:, 0], True),
        lambda: fast_associative_scan(g.astype(np.float64), g.T.copy().T, g[:, 0]),
        lambda: coordinator.broadcast_rebirth(1, list(range(64))),
        lambda: coordinator.broadcast_rebirth(2, (i for i in range(16))),
        lambda: coordinator.get_total_rebirths(1),
        lambda: DistributedLGC(0.1, 0.2, "x" * 100, 3),
        lambda: holder.offload_state_to_ssd(3),
        lambda: holder.prefetch_state_from_ssd(3),
    ]
    bad = [call for call, _ in SCAN_CASES.values() if call is not SCAN_CASES["huge_result"][0]]
    bad += [lambda call=call: call(coordinator, holder) for call, _ in CLASS_CASES.values()]
    bad.append(lambda: fast_associative_scan(g, g[:, :4], g[:, 0]))
    bad.append(lambda: coordinator.broadcast_rebirth(1, raising_generator()))
    return good, bad, (g, coordinator, holder)


def exercise(calls, rounds):
    for _ in range(rounds):
        for call in calls:
            try:
                call()
            except (Raises, TypeError, ValueError, MemoryError):
                pass


def test_repeated_calls_leak_neither_references_nor_memory():
    good, bad, arguments = every_entry_point()
    exercise(good + bad, 200)  # warm up caches, the allocator and pybind11's type caches
    gc.collect()
    references = [sys.getrefcount(a) for a in arguments]
    memory = resident_kib()
    exercise(good + bad, 2000)
    gc.collect()
    assert [sys.getrefcount(a) for a in arguments] == references
    if not under_address_sanitizer():  # whose quarantine holds freed memory back
        # A leaked result alone would be 8 KiB per call, 32 MB over this run.
        assert resident_kib() - memory < 8 * 1024


def test_threads_get_exact_results_and_totals():
    failures = []
    coordinators = [RebirthCoordinator() for _ in range(4)]
    shared = RebirthCoordinator()

    def work(worker):
        try:
            g, u, s0 = random_problem((3, 40 + worker, 9), seed=worker)
            expected = reference_scan(g, u, s0, worker % 2 == 1)
            for round_ in range(150):
                assert_bits_equal(fast_associative_scan(g, u, s0, worker % 2 == 1), expected)
                coordinators[worker].broadcast_rebirth(round_ % 3, [worker] * (worker + 1))
                shared.broadcast_rebirth(7, [0, 1])
                DistributedLGC(*SETTINGS).offload_state_to_ssd(worker)
        except BaseException as error:  # reported below, on the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures
    for worker, coordinator in enumerate(coordinators):
        assert [coordinator.get_total_rebirths(i) for i in range(3)] == [50 * (worker + 1)] * 3
    assert shared.get_total_rebirths(7) == 4 * 150 * 2
    assert quorvel.fast_associative_scan is fast_associative_scan


# Instances made by __new__ alone hold no native object. Each call runs in a
# subprocess, so that a regression shows as a failed test, not a dead run.
PUBLIC_METHOD_ARGUMENTS = {
    RebirthCoordinator: {"broadcast_rebirth": "(1, [1, 2])", "get_total_rebirths": "(1,)"},
    DistributedLGC: {"offload_state_to_ssd": "(1,)", "prefetch_state_from_ssd": "(1,)"},
}
HALF_MADE_CALLS = [
    (cls, method, arguments)
    for cls, methods in PUBLIC_METHOD_ARGUMENTS.items()
    for method, arguments in methods.items()
]


@pytest.mark.parametrize("cls", PUBLIC_METHOD_ARGUMENTS, ids=lambda c: c.__name__)
def test_every_public_method_is_in_the_table_below(cls):
    public = {name for name in vars(cls) if not name.startswith("_")}
    assert public == set(PUBLIC_METHOD_ARGUMENTS[cls])


@pytest.mark.parametrize("subclassed", [False, True], ids=["class", "python subclass"])
@pytest.mark.parametrize("cls, method, arguments", HALF_MADE_CALLS, ids=lambda x: getattr(x, "__name__", x))
def test_methods_of_an_instance_never_initialised_raise_type_error(cls, method, arguments, subclassed):
    outcome = run_python(f"""
        import quorvel
        cls = quorvel.{cls.__name__}
        if {subclassed}:
            class Sub(cls):
                pass
            cls = Sub
        half_made = cls.__new__(cls)
        for _ in range(3):
            try:
                half_made.{method}{arguments}
            except TypeError as error:
                message = str(error)
            else:
                raise SystemExit("no error")
        print(message)
        # Nothing else about the instance reads its native object.
        repr(half_made), hash(half_made), half_made == half_made, dir(half_made)
        try:
            half_made.anything = 1
        except AttributeError:
            pass
    """)
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout.strip() == f"{cls.__name__} instance was never initialised: its __init__ was not called"


@pytest.mark.parametrize("cls, method, arguments", HALF_MADE_CALLS, ids=lambda x: getattr(x, "__name__", x))
def test_init_after_new_makes_a_working_instance(cls, method, arguments):
    outcome = run_python(f"""
        import quorvel
        cls = quorvel.{cls.__name__}
        made = cls.__new__(cls)
        try:
            made.{method}{arguments}
        except TypeError:
            pass
        made.__init__(*{() if cls is RebirthCoordinator else SETTINGS!r})
        print(made.{method}{arguments})
    """)
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout.strip() == ("0" if method == "get_total_rebirths" else "None")


class OverstatedLength:
    """A sequence whose __len__ claims far more elements than it yields."""

    def __init__(self, claimed, items):
        self.claimed, self.items = claimed, items

    def __len__(self):
        return self.claimed

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("claimed", [2**62, 2**40, 2**31, 0], ids=["2**62", "2**40", "2**31", "zero"])
def test_an_overstated_length_is_not_trusted_for_an_allocation(claimed):
    coordinator = RebirthCoordinator()
    coordinator.broadcast_rebirth(1, OverstatedLength(claimed, [4, 5, 6]))
    assert coordinator.get_total_rebirths(1) == 3
    with pytest.raises(TypeError):  # a bad element still refuses the whole argument
        coordinator.broadcast_rebirth(1, OverstatedLength(claimed, [4, 5.0]))
    assert coordinator.get_total_rebirths(1) == 3


@pytest.mark.parametrize(
    "call",
    [
        lambda hook: fast_associative_scan(hook("__array__"), U, S),
        lambda hook: RebirthCoordinator().broadcast_rebirth(hook("__index__"), [1]),
        lambda hook: RebirthCoordinator().broadcast_rebirth(1, [0, hook("__index__")]),
        lambda hook: DistributedLGC(hook("__float__"), 0.0, "cache", 1),
        lambda hook: DistributedLGC(0.1, 0.0, "cache", hook("__int__")),
        lambda hook: DistributedLGC(*SETTINGS).offload_state_to_ssd(hook("__index__")),
    ],
    ids=["array", "param_id", "index element", "lr", "budget_gb", "offload"],
)
def test_keyboard_interrupt_during_conversion_reaches_the_caller(call):
    def interrupting(method):
        def interrupt(self, *args, **kwargs):
            raise KeyboardInterrupt

        return type("Interrupting", (), {method: interrupt})()

    with pytest.raises(KeyboardInterrupt):
        call(interrupting)


@pytest.mark.skipif(under_address_sanitizer(), reason="the sanitiser's shadow memory does not fit an address-space limit")
def test_wide_spike_products_on_pool_threads_fit_a_memory_limit_or_raise_memory_error():
    """Inputs 4M wide on two threads, in a process limited to 512 MiB more address space than it
    has: four rows fit (each task's work buffer is sized by its rows, where it took 128 rows' worth,
    4 GiB, and the process died of std::bad_alloc on a pool thread), sixty-four rows do not, and
    give MemoryError; afterwards the pool runs the next product as before."""
    result = run_python(
        """
        import resource
        import numpy as np
        from quorvel_nn import _native

        K = 1 << 22
        rng = np.random.default_rng(7)
        spikes = (rng.random((4, K), dtype=np.float32) < 0.001).astype(np.float32)
        weights = rng.standard_normal((K, 1), dtype=np.float32)
        grad_out = rng.standard_normal((4, 1), dtype=np.float32)
        too_many_rows = np.ones((64, K), np.float32)
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
        limit = size + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        def check_sums():
            out = _native.spike_product(spikes, weights, None, threads=2)
            for r in range(4):
                ones = np.flatnonzero(spikes[r])
                assert out[r, 0] == np.cumsum(weights[ones, 0], dtype=np.float32)[-1], r
            grad_weights = _native.spike_weight_gradient(spikes, grad_out, threads=2)
            for k in np.flatnonzero(spikes.any(axis=0))[:200]:
                rows = np.flatnonzero(spikes[:, k])
                assert grad_weights[k, 0] == np.cumsum(grad_out[rows, 0], dtype=np.float32)[-1], k

        check_sums()
        try:
            _native.spike_product(too_many_rows, weights, None, threads=2)
        except MemoryError:
            print("MemoryError")
        check_sums()
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["MemoryError", "done"]
