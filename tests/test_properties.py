"""Property tests: random extents, layouts and dtypes against the float32 reference."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quorvel import RebirthCoordinator, fast_associative_scan
from scan_reference import assert_bits_equal, reference_scan

pytestmark = pytest.mark.kernels

DTYPES = [np.float32, np.float64, np.float16, np.int32, np.int8, np.bool_]

SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# NaNs of both signs, quiet and signalling, with several payloads.
NAN_BITS = np.array([0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFFD0BEEF, 0x7F800001, 0xFF812345], np.uint32)


@st.composite
def laid_out(draw, shape, nans=False):
    """An array of the given logical shape in a random layout: stored in C or
    Fortran order with its axes permuted, sliced with random steps (negative
    ones included), or broadcast along random axes; of a random dtype, or
    float32 with a fifth of its elements NaNs when `nans` is set."""
    dtype = np.float32 if nans else draw(st.sampled_from(DTYPES))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    ndim = len(shape)
    broadcast = [draw(st.booleans()) and draw(st.booleans()) for _ in range(ndim)]
    stored_shape = tuple(1 if b else n for n, b in zip(shape, broadcast))
    steps = [draw(st.sampled_from([1, 1, 2, 3, -1, -2])) for _ in range(ndim)]
    order = draw(st.permutations(range(ndim)))
    padded = tuple(n * abs(s) for n, s in zip(stored_shape, steps))
    values = rng.uniform(-1.5, 1.5, size=tuple(padded[i] for i in order)) * 3
    base = np.asarray(values, dtype=dtype)
    if nans:
        picks = rng.random(base.shape) < 0.2
        base.view(np.uint32)[picks] = rng.choice(NAN_BITS, size=int(picks.sum()))
    if draw(st.booleans()):
        base = np.asfortranarray(base)
    view = base.transpose(np.argsort(order))
    view = view[tuple(slice(None, None, s) for s in steps)]
    view = view[tuple(slice(0, n) for n in stored_shape)]
    return np.broadcast_to(view, shape)


@st.composite
def scan_problems(draw, nans=False):
    batch = draw(st.integers(0, 5))
    steps = draw(st.one_of(st.integers(0, 6), st.integers(15, 40)))
    features = draw(st.one_of(st.integers(0, 5), st.integers(7, 20)))
    g = draw(laid_out((batch, steps, features), nans))
    u = draw(laid_out((batch, steps, features), nans))
    s0 = draw(laid_out((batch, features), nans))
    return g, u, s0, draw(st.booleans())


@SETTINGS
@given(scan_problems())
def test_any_layout_and_dtype_matches_the_reference(problem):
    g, u, s0, reverse = problem
    assert_bits_equal(fast_associative_scan(g, u, s0, reverse), reference_scan(g, u, s0, reverse))


@SETTINGS
@given(scan_problems(nans=True))
def test_nan_signs_and_payloads_are_the_same_on_every_layout(problem):
    """Which NaN survives a step depends on the order of each operation's
    operands; every path keeps the order of the reference."""
    g, u, s0, reverse = problem
    assert_bits_equal(fast_associative_scan(g, u, s0, reverse), reference_scan(g, u, s0, reverse))


@st.composite
def companion_extents(draw):
    shape = tuple(draw(st.integers(0, 4)) for _ in range(3))
    u_shape = tuple(max(0, n + draw(st.integers(-2, 2))) for n in shape)
    s_shape = tuple(max(0, n + draw(st.integers(-2, 2))) for n in (shape[0], shape[2]))
    return shape, u_shape, s_shape, draw(st.booleans())


@SETTINGS
@given(companion_extents())
def test_companions_smaller_than_needed_are_refused_and_larger_ones_cut(extents):
    shape, u_shape, s_shape, reverse = extents
    rng = np.random.default_rng(0)
    g = rng.uniform(0, 1, shape).astype(np.float32)
    u = rng.standard_normal(u_shape).astype(np.float32)
    s0 = rng.standard_normal(s_shape).astype(np.float32)
    u_short = np.prod(shape) > 0 and any(have < need for have, need in zip(u_shape, shape))
    s_short = shape[0] * shape[2] > 0 and any(have < need for have, need in zip(s_shape, (shape[0], shape[2])))
    if u_short or s_short:
        with pytest.raises(ValueError, match="u_seq has shape" if u_short else "s_init has shape"):
            fast_associative_scan(g, u, s0, reverse)
    else:
        assert_bits_equal(fast_associative_scan(g, u, s0, reverse), reference_scan(g, u, s0, reverse))


# Elements the conversion refuses; all hashable, so that they fit every kind.
REFUSED_ELEMENTS = [1.5, "3", None, 2**31, -(2**31) - 1, b"x", object()]

KINDS = {
    "list": list,
    "tuple": tuple,
    "set": set,
    "generator": lambda items: (x for x in items),
    "dict_keys": lambda items: dict.fromkeys(items).keys(),
    "numpy": lambda items: np.array(items, dtype=np.int64),
}
DEDUPLICATING = {"set", "dict_keys"}


@st.composite
def rebirth_reports(draw):
    kind = draw(st.sampled_from(sorted(KINDS)))
    items = draw(st.lists(st.integers(-(2**31), 2**31 - 1), max_size=30))
    if kind != "numpy" and draw(st.booleans()):
        items += draw(st.lists(st.sampled_from(REFUSED_ELEMENTS), min_size=1, max_size=2))
        draw(st.randoms()).shuffle(items)
    return kind, items, draw(st.integers(-3, 3))


@SETTINGS
@given(st.lists(rebirth_reports(), max_size=12))
def test_refused_reports_change_no_total(reports):
    coordinator = RebirthCoordinator()
    expected = {}
    for kind, items, param_id in reports:
        argument = KINDS[kind](items)
        if not all(type(item) is int and -(2**31) <= item < 2**31 for item in items):
            with pytest.raises(TypeError):
                coordinator.broadcast_rebirth(param_id, argument)
        else:
            coordinator.broadcast_rebirth(param_id, argument)
            added = len(set(items)) if kind in DEDUPLICATING else len(items)
            expected[param_id] = expected.get(param_id, 0) + added
        for known in range(-3, 4):
            assert coordinator.get_total_rebirths(known) == expected.get(known, 0)
